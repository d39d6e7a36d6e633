"""Acting objects of the fuzz driver (tools/fuzz.py --acting): values that change the call's
other objects while the call runs.

Each call gets fresh objects of the package (so that what a call breaks stays in it). Once its
self and arguments are drawn, `Stage.arm` walks what they hold (private fields of the matrix
classes, the parts of their sparse matrices, cells of their object arrays) and, by the call's
seed, plants objects there, sets fields to other kinds of objects, and arms every acting object
with a hook (the member whose use triggers it), the use that triggers it and an action on one
of the places found. The acting objects are ndarray subclasses (hooks dtype, shape, reshape,
__array__, astype) and subclasses of the scalar expressions (their methods; NLExpr's _root).
"""
import gc

import numpy as np
import scipy.sparse as sp

import fuzz_values

# The fields of the matrix classes that hold their state.
FIELDS = ("_matmulparts", "_quadparts", "_const", "_vararr", "_learr", "_qearr", "_nlearr",
          "_ndle", "_constrarr", "_qconstrarr")
SPARSE_FIELDS = ("indptr", "indices", "data", "row", "col")
ARRAY_HOOKS = ("dtype", "shape", "reshape", "__array__", "astype")
SCALAR_HOOKS = ("copy", "getConstant", "size", "add", "getValue", "__iadd__", "__add__",
                "__mul__")
POKES = {"i": [1 << 20, -1, 2**31 - 1, -(1 << 20)], "u": [1 << 20, 2**31 - 1],
         "f": [np.nan, np.inf, 1e308, -1.0]}
DEPTH = 5


class Place:
    """Where an object of the call is held: an attribute or a cell of a list or array, reached
    from the call's self or arguments by `path`."""

    def __init__(self, holder, key, path, attribute):
        self.holder = holder
        self.key = key
        self.path = path
        self.attribute = attribute

    def get(self):
        if self.attribute:
            return getattr(self.holder, self.key)
        return self.holder[self.key]

    def set(self, value):
        if self.attribute:
            setattr(self.holder, self.key, value)
        else:
            self.holder[self.key] = value


def places(roots):
    """The places that the roots (name, value) hold, outermost first."""
    found = []
    seen = set()
    for name, value in roots:
        walk(value, name, 0, found, seen)
    return found


def walk(value, path, depth, found, seen):
    if depth > DEPTH or id(value) in seen:
        return
    seen.add(id(value))
    if isinstance(value, (sp.spmatrix, sp.sparray)):
        names = [n for n in SPARSE_FIELDS if n in vars(value)]
    elif fuzz_values.package_class(value) and hasattr(value, "__dict__"):
        names = [n for n in FIELDS if n in vars(value)]
    else:
        names = []
    for name in names:
        step(Place(value, name, f"{path}.{name}", True), found, seen, depth)
    if type(value) is list:
        for i in range(min(len(value), 4)):
            step(Place(value, i, f"{path}[{i}]", False), found, seen, depth)
    elif type(value) is tuple:
        for i, item in enumerate(value[:4]):
            walk(item, f"{path}[{i}]", depth + 1, found, seen)
    elif isinstance(value, np.ndarray) and value.dtype == object and value.size:
        for flat in sorted({0, value.size - 1}):
            key = np.unravel_index(flat, value.shape)
            step(Place(value, key, f"{path}[{', '.join(map(str, key))}]", False), found, seen,
                 depth)


def step(place, found, seen, depth):
    found.append(place)
    try:
        inner = place.get()
    except Exception:  # a property of a hostile field: nothing to reach through it
        return
    walk(inner, place.path, depth + 1, found, seen)


class Action:
    """What an acting object does to a place when it is triggered: `what` is one of poke (an
    extreme value into a numeric array), cell (another object into a list or object array),
    clear (empty a list, or None into every cell), rebind (another object at the place) and
    drop (None at the place); `collect` adds gc.collect()."""

    def __init__(self, rng, place, others):
        self.place = place
        value = safe_get(place)
        kinds = ["rebind", "drop"]
        if isinstance(value, np.ndarray) and value.dtype.kind in POKES and value.size:
            kinds += ["poke"] * 4
        if type(value) is list or (isinstance(value, np.ndarray) and value.dtype == object):
            kinds += ["cell", "cell", "clear"]
        self.what = rng.choice(kinds)
        self.collect = self.what == "drop" or rng.random() < 0.5
        self.index = rng.randrange(8)
        if self.what == "poke":
            self.value = rng.choice(POKES[value.dtype.kind])
        elif self.what == "cell":
            self.value = rng.choice([None, 1.0, *others])
        elif self.what == "rebind":
            self.value = retyped(rng, value) if value is not None else 1.0

    def __call__(self):
        target = self.place.get()
        if self.what == "poke":
            target.flat[self.index % target.size] = self.value
        elif self.what == "cell":
            cells = target if type(target) is list else target.reshape(-1)
            if len(cells):
                cells[self.index % len(cells)] = self.value
        elif self.what == "clear":
            target.clear() if type(target) is list else target.fill(None)
        else:
            self.place.set(None if self.what == "drop" else self.value)
        del target
        if self.collect:
            gc.collect()

    def __repr__(self):
        shown = "" if self.what in ("drop", "clear") else f" {brief(self.value)}"
        where = f"[{self.index}]" if self.what in ("poke", "cell") else ""
        return f"{self.what} {self.place.path}{where}{shown}{', gc' if self.collect else ''}"


def brief(value):
    """A one-line text of a planted value: containers by their items, an acting object by its
    type (its plan may plant the object that plants it)."""
    if hasattr(type(value), "ACTING_HOOKS"):
        return f"<{type(value).__name__}>"
    if type(value) in (list, tuple):
        items = ", ".join(brief(item) for item in value)
        return f"[{items}]" if type(value) is list else f"({items},)"
    if isinstance(value, (sp.spmatrix, sp.sparray)):
        return fuzz_values.show(value)
    return fuzz_values.show(value).replace("\n", " ")


def safe_get(place):
    try:
        return place.get()
    except Exception:  # read failed: act on it as on an unknown object
        return None


def retyped(rng, value):
    """The value as another container or kind: a tuple for a list, a list for an array,
    another dtype, a read-only copy; None for a value that none of these takes."""
    try:
        return retype(rng, value)
    except Exception:  # a conversion that the value refuses
        return None


def retype(rng, value):
    if type(value) is list:
        return rng.choice([tuple(value), tuple(value), value[:0], value + value])
    if type(value) is tuple:
        return list(value)
    if isinstance(value, (sp.spmatrix, sp.sparray)):
        return rng.choice([value.toarray(), value.tocoo(), value.tocsc()])
    if not isinstance(value, np.ndarray):
        return rng.choice([None, [value], (value,)])
    choices = [value.tolist(), value.reshape(-1)[:1], value[:0] if value.ndim else value]
    if value.dtype != object:
        choices += [value.astype(dtype) for dtype in ("f8", "i8", ">f8", ">i4", "i2")]
    else:
        choices.append(np.zeros(value.shape))
    choice = rng.choice(choices + ["read-only"])
    if isinstance(choice, str):
        choice = value.copy()
        choice.setflags(write=False)
    return choice


class Plan:
    """An acting object's arming: the `fire_at`-th use of member `hook` runs `action`, once."""

    def __init__(self, rng, hooks, action):
        self.hook = rng.choice(hooks)
        self.fire_at = rng.randint(1, 3)
        self.action = action
        self.uses = 0
        self.live = False

    def touch(self, hook):
        if not self.live or hook != self.hook:
            return
        self.uses += 1
        if self.uses == self.fire_at:
            self.live = False
            self.action()

    def __repr__(self):
        return f"on {self.hook} #{self.fire_at}: {self.action!r}"


def touch(obj, hook):
    plan = vars(obj).get("_plan")
    if plan is not None:
        plan.touch(hook)


class ActingArray(np.ndarray):
    """An array that runs its plan when its dtype, shape, reshape, __array__ or astype is
    used. What NumPy derives from it (views, results) acts on nothing."""

    ACTING_HOOKS = ARRAY_HOOKS

    def __array_finalize__(self, obj):
        self._plan = None

    @property
    def dtype(self):
        touch(self, "dtype")
        return np.ndarray.dtype.__get__(self)

    @property
    def shape(self):
        touch(self, "shape")
        return np.ndarray.shape.__get__(self)

    @shape.setter
    def shape(self, value):
        np.ndarray.shape.__set__(self, value)

    def reshape(self, *args, **kwargs):
        touch(self, "reshape")
        return np.ndarray.reshape(self, *args, **kwargs)

    def astype(self, *args, **kwargs):
        touch(self, "astype")
        return np.ndarray.astype(self, *args, **kwargs)

    def __array__(self, dtype=None, copy=None):
        touch(self, "__array__")
        return np.asarray(self.view(np.ndarray), dtype=dtype)

    def __repr__(self):
        return f"ActingArray({np.ndarray.dtype.__get__(self)}, {np.ndarray.shape.__get__(self)}, " \
               f"{self._plan!r})"


def hooked(base, name):
    member = getattr(base, name)

    def acting(self, *args, **kwargs):
        touch(self, name)
        return member(self, *args, **kwargs)

    acting.__name__ = name
    return acting


def acting_scalar(base):
    """A subclass of a scalar expression class whose methods run the plan first."""
    namespace = {name: hooked(base, name) for name in SCALAR_HOOKS if hasattr(base, name)}
    namespace["ACTING_HOOKS"] = tuple(namespace)
    namespace["__repr__"] = lambda self: f"Acting{base.__name__}({vars(self).get('_plan')!r})"
    return type(f"Acting{base.__name__}", (base,), namespace)


def acting_nlexpr(base):
    """An NLExpr subclass whose _root runs the plan first."""
    slot = base._root

    def root(self):
        touch(self, "_root")
        return slot.__get__(self)

    return type("ActingNLExpr", (base,), {
        "_root": property(root, slot.__set__), "ACTING_HOOKS": ("_root",),
        "__repr__": lambda self: f"ActingNLExpr({vars(self).get('_plan')!r})"})


class Scene:
    """Fresh objects of the package for one call, made from the variables of a model."""

    def __init__(self, classes, variables, makers):
        self.classes = classes
        self.variables = variables
        self.makers = makers

    def fresh_mvar(self, name):
        return self.classes["MVar"](self.variables[name]._vararr.copy())

    def make(self, kind):
        """One new object of the kind (a key of its makers)."""
        return self.makers[kind](self)


def matrix():
    return sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]]))


MAKERS = {
    "mvar": lambda s: s.fresh_mvar("x"),
    "mvar2": lambda s: s.fresh_mvar("m"),
    "lin_compact": lambda s: matrix() @ s.fresh_mvar("x") + np.arange(3.0),
    "lin_compact2": lambda s: matrix() @ s.fresh_mvar("x") + matrix() @ s.fresh_mvar("y"),
    "lin_full": lambda s: 2.0 * s.fresh_mvar("m") + 1.0,
    "quad_compact": lambda s: s.fresh_mvar("s") * s.fresh_mvar("t") + s.fresh_mvar("s"),
    "quad_full": lambda s: s.fresh_mvar("m") * s.fresh_mvar("m"),
    "nl": lambda s: s.classes["MNLExpr"]._from_mvar(s.fresh_mvar("x")),
    "linexpr": lambda s: s.variables["v"] + 2.0 * s.variables["w"] + 1.0,
    "quadexpr": lambda s: s.variables["v"] * s.variables["w"] + s.variables["v"],
    "nlexpr": lambda s: s.classes["MNLExpr"]._from_mvar(s.fresh_mvar("x"))._nlearr[0],
}


def array_bases():
    return [np.ones(3), np.arange(3.0), np.ones((2, 3)), np.ones(1), np.eye(3), np.array(2.0)]


class Stage:
    """Makes the fresh objects of each call and arms its acting objects."""

    MAKERS = MAKERS

    def __init__(self):
        self.scene = None
        self.kinds = {}
        self.acting_classes = {}
        self.armed = []
        self.made = {}  # the call's fresh and acting objects by id: only these are changed

    def renew(self, pool):
        """Variables of the pool's model for the scenes to come, and the class each kind of
        object has."""
        from quorixpy import _arrayform
        from quorixpy._core import NLExpr
        from quorixpy._scalar import LinExpr, QuadExpr

        self.acting_classes = {LinExpr: acting_scalar(LinExpr), QuadExpr: acting_scalar(QuadExpr),
                               NLExpr: acting_nlexpr(NLExpr)}
        self.scene = None
        self.kinds = {}
        try:
            model = next(obj for obj in pool.made if type(obj).__name__ == "Model")
            variables = {name: model.addMVar(shape) for name, shape in (
                ("x", (3,)), ("y", (3,)), ("s", (1,)), ("t", (1,)), ("m", (2, 3)))}
            model.update()
        except Exception as error:  # no model to make them in: the pool's values only
            print(f"fuzz: no variables for the acting objects: {error!r}", flush=True)
            return
        variables["v"], variables["w"] = variables["x"]._vararr[:2]
        self.scene = self.new_scene(
            pool, model, {name: getattr(_arrayform, name) for name in ("MVar", "MNLExpr")},
            variables)
        for kind in self.MAKERS:
            try:
                self.kinds[kind] = type(self.scene.make(kind))
            except Exception:  # a kind that the package cannot make now
                pass

    def new_scene(self, pool, model, classes, variables):
        return Scene(classes, variables, self.MAKERS)

    def fresh(self, rng, cls=object):
        """A new object of the package, of class `cls`; None when no kind makes one."""
        kinds = [kind for kind, made in self.kinds.items() if issubclass(made, cls)]
        if cls is object and self.made and rng.random() < 0.5:
            # An object of a class already in the call: the operand that the call's own
            # compact and full variants take.
            classes = {type(obj) for obj in self.made.values()}
            kinds = [kind for kind, made in self.kinds.items() if made in classes] or kinds
        if not kinds:
            return None
        try:
            return self.keep(self.scene.make(rng.choice(kinds)))
        except Exception:  # an earlier call broke the variables: nothing fresh
            return None

    @staticmethod
    def count(rng, low, high):
        """How many positional arguments a call of `low` to `high` of them gets: one fewer to
        one more."""
        return rng.randint(max(0, low - 1), high + 1)

    @staticmethod
    def plantings(rng):
        """How many places of the call's objects get another object."""
        return rng.randint(0, 2)

    def argument(self, rng, name=None):
        """An argument of the stage's for the parameter `name`: an acting object or a fresh
        one."""
        if rng.random() < 0.5:
            return self.acting(rng)
        return self.fresh(rng)

    def keep(self, made):
        self.made[id(made)] = made
        return made

    def acting(self, rng):
        """An inert acting object for an argument: armed later by `arm`."""
        base = rng.choice([*self.acting_classes, np.ndarray, np.ndarray])
        if base is np.ndarray:
            return self.keep(rng.choice(array_bases()).view(ActingArray))
        return self.keep(self.acting_copy(self.fresh(rng, base)))

    def acting_copy(self, scalar):
        """An acting object of the scalar's class with its value; None when it has none."""
        cls = self.acting_classes.get(type(scalar))
        if cls is None:
            return None
        try:
            if hasattr(scalar, "_root"):
                return cls(scalar._root)
            copy = cls()
            copy += scalar
            return copy
        except Exception:  # a scalar broken by an earlier call
            return None

    def arm(self, rng, roots):
        """Plants acting objects and other kinds of fields in what the roots made by this
        stage hold and arms every acting object: notes of what was done, for the call's
        description. The pool's objects are left alone: they outlive the call."""
        roots = [(name, value) for name, value in roots if id(value) in self.made]
        if self.scene is None:
            return []
        found = places(roots)
        notes = []
        # Half the plantings go to the objects' own fields: they are few among the places.
        fields = [p for p in found if p.path.count(".") == 1] or found
        for _ in range(self.plantings(rng) if found else 0):
            notes.append(self.plant(rng, rng.choice(fields if rng.random() < 0.5 else found)))
        found = places(roots)
        if not found:
            return notes
        actors = [(p.path, p) for p in found if is_acting(safe_get(p))]
        actors += [(name, None) for name, value in roots if is_acting(value)]
        values = dict(roots)
        others = [self.fresh(rng), *self.scene.variables["x"]._vararr[:1]]
        for path, holder in actors:
            actor = values[path] if holder is None else holder.get()
            target = self.target(rng, holder, found)
            actor._plan = Plan(rng, type(actor).ACTING_HOOKS, Action(rng, target, others))
            self.armed.append(actor._plan)
            notes.append(f"{path} = {actor!r}")
        return notes

    @staticmethod
    def target(rng, holder, found):
        """The place an actor acts on: often the place holding it (code that holds a cell
        while it reads the cell's members) or an index array of a sparse matrix (what the
        package's loops trust once checked)."""
        roll = rng.random()
        indexes = [p for p in found if p.attribute and p.key in ("indptr", "indices", "row",
                                                                 "col")]
        if holder is not None and roll < 0.3:
            return holder
        if indexes and roll < 0.65:
            return rng.choice(indexes)
        return rng.choice(found)

    def plant(self, rng, place):
        """An acting copy of what the place holds, or another kind of object, at the place."""
        value = safe_get(place)
        if isinstance(value, np.ndarray) and rng.random() < 0.6:
            planted = value.view(ActingArray)
        elif value is not None and type(value) in self.acting_classes and rng.random() < 0.8:
            planted = self.acting_copy(value)
        else:
            planted = retyped(rng, value)
        try:
            place.set(planted)
        except Exception as error:  # a field that refuses it: the call goes on without
            return f"{place.path} = {brief(planted)} refused ({type(error).__name__})"
        return f"{place.path} = {brief(planted)}"

    def live(self):
        for plan in self.armed:
            plan.live = True

    def disarm(self):
        for plan in self.armed:
            plan.live = False
        self.armed = []
        self.made = {}

    def begin(self, target):
        """The callable whose calls come next."""

    def through(self, function):
        """How the call is made: here, as it is."""
        return function

    def verdict(self, error, result):
        """Faults that the call's outcome (its exception or its result) shows beyond the
        exception itself, as (kind, message): here, none."""
        return []


def is_acting(value):
    return hasattr(type(value), "ACTING_HOOKS")
