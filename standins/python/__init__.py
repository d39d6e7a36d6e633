"""Matrix-modeling core of the Quorix optimization package (stand-in package namespace)."""
