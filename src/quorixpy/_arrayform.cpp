// The matrix module: native bindings, the names it imports, and the creation of the matrix
// classes and module functions.
#include "arrayform/arrayform.hpp"

#include "kinds.hpp"
#include "package.hpp"
#include "scalar_layout.hpp"

namespace arrayform {

qx::Ptr ptr;
PyTypeObject* linexpr_type = nullptr;
PyTypeObject* quadexpr_type = nullptr;
qx::LazyModule numpy("numpy");

void raise_quorix_error(PyObject* code, const char* message) {
    qx::raise_quorix_error(global(names.QuorixError).get(), code, message);
}

namespace {

const char mvar_doc[] =
    "\n    Matrix variable handle, acting as an array of Var objects.\n"
    "    You create such objects through Model.addMVar() or MVar.fromlist().\n"
    "\n"
    "    Many concepts, properties and methods of the MVar class lean on equivalents\n"
    "    in NumPy's ndarray class.  For explanations of concepts like shape,\n"
    "    dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

const char mlinexpr_doc[] =
    "\n    Matrix linear expression handle, acting as an array of LinExpr objects.\n"
    "    You create such objects through operations with MVar objects (add,\n"
    "    multiply, matrix multiply, etc.).  You can create an all-zero expression\n"
    "    using the MLinExpr.zeros function.\n"
    "\n"
    "    Many concepts, properties and methods of the MLinExpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

const char mquadexpr_doc[] =
    "\n    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n"
    "\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

const char mconstr_doc[] =
    "Matrix constraint handle, acting as an array of Constr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MLinExpr).\n"
    "    ";

const char mqconstr_doc[] =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MQuadExpr ...).\n"
    "    ";

const char mnlexpr_doc[] =
    "\n    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "    You create such objects through operations with MVar objects (add,\n"
    "    multiply, matrix multiply, divide, power, etc) or by applying nonlinear\n"
    "    functions from the nlfunc module.\n"
    "\n"
    "    Many concepts, properties and methods of the MNLExpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy\n"
    "    documentation.\n"
    "    ";

void import_names(qx::Module& m) {
    m.import_module("itertools", "itertools");
    m.import_from("collections.abc", {"Iterable"});
    m.import_from("quorixpy._propaccess", {"_attrlist", "_getattrinfo", "_gettypedattrlist",
                                           "_prefetchattr", "_settypedattrlist"});
    m.import_from("quorixpy._core", {"Constr", "GenConstr", "QConstr", "TempConstr", "Var",
                                     "GenExpr", "NLExpr", "_ExprTree"});
    m.import_from("quorixpy._exception", {"QuorixError"});
    m.import_from("quorixpy._qrx", {"QRX"});
    m.import_from("quorixpy._common",
                  {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar",
                   "_isstr", "_matmul_shape", "_dense_matmul_kernel", "_sparse_right_matmul_kernel",
                   "_sparse_left_matmul_kernel"});
}

void body(qx::Module& m) {
    import_names(m);
    bind_attribute_lists();
    auto* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    qx::Ref priority = qx::integer(100);
    qx::Ref keep_compact = qx::integer(1);
    // Above DataFrame's 4000: pandas' operators then decline the classes instead of taking an
    // object for one scalar of theirs.
    qx::Ref pandas_priority = qx::integer(5000);
    m.add_class(
        {"MVar",
         mvar_doc,
         {object},
         {{"__array_priority__", priority.get()}, {"__pandas_priority__", pandas_priority.get()}},
         mvar_members});
    m.add_class({"MLinExpr",
                 mlinexpr_doc,
                 {object},
                 {{"__array_priority__", priority.get()},
                  {"_keep_compact", keep_compact.get()},
                  {"__pandas_priority__", pandas_priority.get()}},
                 mlinexpr_members});
    m.add_class({"MQuadExpr",
                 mquadexpr_doc,
                 {object},
                 {{"__array_priority__", priority.get()},
                  {"_keep_compact", keep_compact.get()},
                  {"__pandas_priority__", pandas_priority.get()}},
                 mquadexpr_members});
    m.add_class({"MConstr", mconstr_doc, {object}, {}, mconstr_members});
    m.add_class({"MQConstr", mqconstr_doc, {object}, {}, mqconstr_members});
    m.add_class({"MGenConstr", nullptr, {}, {}, mgenconstr_members});
    for (const qx::Member& function : mfunctions) m.add_function(function);
    qx::Ref genexpr = global(names.GenExpr);
    m.add_class(
        {"MNLExpr",
         mnlexpr_doc,
         {genexpr.get()},
         {{"__array_priority__", priority.get()}, {"__pandas_priority__", pandas_priority.get()}},
         mnlexpr_members});
    m.set("__test__", qx::Ref::own(PyDict_New()).get());
    keep_bound_classes();
    keep_own_handles();
}

const qx::NativeTypeImport types[] = {
    {"quorixpy._core", "LinExpr", sizeof(QuorixLinExprObject), &linexpr_type},
    {"quorixpy._core", "QuadExpr", sizeof(QuorixQuadExprObject), &quadexpr_type},
};

const qx::NativeImport imports[] = {
    qx::import_ptr(ptr),
};

}  // namespace

qx::ModuleFrame& frame() {
    static qx::ModuleFrame instance("_arrayform", names, {}, types, imports, body);
    return instance;
}

}  // namespace arrayform

// What the shared kinds read of this module.
const qx::kind::Scope qx::kind::scope = {
    .frame = arrayform::frame,
    .Var = &arrayform::names.Var,
    .MVar = &arrayform::names.MVar,
    .MLinExpr = &arrayform::names.MLinExpr,
    .MQuadExpr = &arrayform::names.MQuadExpr,
    .NLExpr = &arrayform::names.NLExpr,
    .MNLExpr = &arrayform::names.MNLExpr,
    .Constr = &arrayform::names.Constr,
    .MConstr = &arrayform::names.MConstr,
    .QConstr = &arrayform::names.QConstr,
    .MQConstr = &arrayform::names.MQConstr,
    .GenConstr = &arrayform::names.GenConstr,
    .MGenConstr = &arrayform::names.MGenConstr,
    .Iterable = &arrayform::names.Iterable,
    .isscalar = &arrayform::names.isscalar,
    .isstr = &arrayform::names.isstr,
    .linexpr_type = &arrayform::linexpr_type,
    .quadexpr_type = &arrayform::quadexpr_type,
};

PyMODINIT_FUNC PyInit__arrayform() {
    return arrayform::frame().init();
}
