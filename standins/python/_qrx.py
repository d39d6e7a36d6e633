"""Constants of the Quorix solver (stand-in package module)."""


class QRX:
    """Constants of the Quorix solver: senses, bounds, codes, statuses and attribute names."""

    # Constraint senses
    LESS_EQUAL = "<"
    GREATER_EQUAL = ">"
    EQUAL = "="

    # Variable types
    CONTINUOUS = "C"
    BINARY = "B"
    INTEGER = "I"
    SEMICONT = "S"
    SEMIINT = "N"

    # Objective senses
    MINIMIZE = 1
    MAXIMIZE = -1

    # Bounds: values at or beyond INFINITY are infinite; UNDEFINED marks an unset value
    INFINITY = 1e100
    UNDEFINED = 1e101
    MAXINT = 2147483647

    # General constraint types
    GENCONSTR_NL = 18

    # Batch request statuses
    BATCH_CREATED = 1
    BATCH_SUBMITTED = 2
    BATCH_ABORTED = 3
    BATCH_FAILED = 4
    BATCH_COMPLETED = 5

    # Error codes of the library
    ERROR_OUT_OF_MEMORY = 10001
    ERROR_NULL_ARGUMENT = 10002
    ERROR_INVALID_ARGUMENT = 10003
    ERROR_UNKNOWN_ATTRIBUTE = 10004
    ERROR_DATA_NOT_AVAILABLE = 10005
    ERROR_INDEX_OUT_OF_RANGE = 10006
    ERROR_NOT_SETTABLE = 10008
    ERROR_FILE_WRITE = 10013
    ERROR_OPTIMIZATION_IN_PROGRESS = 10017
    ERROR_JOB_REJECTED = 10023
    ERROR_NOT_IN_MODEL = 20001

    # Raised by the package for errors no library call reports
    INTERNAL = 10031

    class Error:
        """Error codes of the library."""

        OUT_OF_MEMORY = 10001
        NULL_ARGUMENT = 10002
        INVALID_ARGUMENT = 10003
        UNKNOWN_ATTRIBUTE = 10004
        DATA_NOT_AVAILABLE = 10005
        INDEX_OUT_OF_RANGE = 10006
        NOT_SETTABLE = 10008
        FILE_WRITE = 10013
        OPTIMIZATION_IN_PROGRESS = 10017
        JOB_REJECTED = 10023
        NOT_IN_MODEL = 20001

    class attr:
        """Attribute names.

        Model: NumVars, NumConstrs, NumQConstrs, NumGenConstrs, NumNZs, NumQNZs (read-only
        counts), ModelName, ModelSense, ObjCon, ObjVal (read-only), Status (read-only).
        Variables: LB, UB, Obj, VType, VarName, BranchPriority, Start, X, RC, VBasis (the last
        three read-only).
        Linear constraints: RHS, Sense, ConstrName, Lazy, Pi, Slack (the last two read-only).
        Quadratic constraints: QCRHS, QCSense, QCName, QCPi, QCSlack (the last two read-only).
        General constraints: GenConstrName, GenConstrType (read-only), FuncPieces.
        Batch requests: BatchID, BatchStatus, BatchErrorCode, BatchErrorMessage, BatchRuntime
        (all read-only), BatchPriority.
        """

        NumVars = "NumVars"
        NumConstrs = "NumConstrs"
        NumQConstrs = "NumQConstrs"
        NumGenConstrs = "NumGenConstrs"
        NumNZs = "NumNZs"
        NumQNZs = "NumQNZs"
        ModelName = "ModelName"
        ModelSense = "ModelSense"
        ObjCon = "ObjCon"
        ObjVal = "ObjVal"
        Status = "Status"
        LB = "LB"
        UB = "UB"
        Obj = "Obj"
        VType = "VType"
        VarName = "VarName"
        BranchPriority = "BranchPriority"
        Start = "Start"
        X = "X"
        RC = "RC"
        VBasis = "VBasis"
        RHS = "RHS"
        Sense = "Sense"
        ConstrName = "ConstrName"
        Lazy = "Lazy"
        Pi = "Pi"
        Slack = "Slack"
        QCRHS = "QCRHS"
        QCSense = "QCSense"
        QCName = "QCName"
        QCPi = "QCPi"
        QCSlack = "QCSlack"
        GenConstrName = "GenConstrName"
        GenConstrType = "GenConstrType"
        FuncPieces = "FuncPieces"
        BatchID = "BatchID"
        BatchStatus = "BatchStatus"
        BatchErrorCode = "BatchErrorCode"
        BatchErrorMessage = "BatchErrorMessage"
        BatchRuntime = "BatchRuntime"
        BatchPriority = "BatchPriority"
