// The package exception QuorixError and the solver library's error texts.
#include "exception_names.hpp"
#include "handles.hpp"
#include "kinds.hpp"

#include <cstring>

#include "quorix130.h"

namespace {

using exception::names;

qx::Ptr ptr;
// Bound at its first use: `_batch` imports this module at its load.
qx::BatchEnv batch_env;
qx::ModuleFrame& frame();
PyObject* quorix_error_class = nullptr;  // for super() in __init__; lives with the module

// Library texts are decoded leniently: an error message must never fail to build.
PyObject* decode_error_text(const char* text) {
    if (!text) text = "";
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

PyObject* get_env_errormsg_string(void* env) {
    return decode_error_text(QRXgeterrormsg(static_cast<QRXenv*>(env)));
}

PyObject* get_model_errormsg_string(void* model) {
    return decode_error_text(QRXgetmerrormsg(static_cast<QRXmodel*>(model)));
}

qx::Ref env_text(void* env) {
    return qx::Ref::own(get_env_errormsg_string(env));
}

qx::Ref env_message(PyObject* env) {
    qx::Ref cenv = qx::getattr(env, names.cenv);
    if (cenv.get() == Py_None) return qx::text("Failed to create environment");
    return env_text(qx::handle_of(ptr, cenv.get()));
}

// A batch's environment dies with the batch, and `_cenv` is an attribute that Python code may
// set to any capsule: the environment it names reaches the library only while it is that of
// the batch the object owns, as `_batch` tells after the last Python call; else the library
// is given none.
qx::Ref batch_message(PyObject* batch) {
    qx::bind_at_use(qx::import_batch_env(batch_env));
    qx::Ref cenv = qx::getattr(batch, names.cenv);
    if (cenv.get() == Py_None) return qx::text("Failed to create batch request");
    return env_text(batch_env(batch, qx::handle_of(ptr, cenv.get())));
}

qx::Ref errormsg_from_object(const qx::Args& a) {
    PyObject* argument = a[0];
    qx::kind::Held is_batch(qx::import_name(qx::batch_module, "Batch"));
    qx::kind::Held is_env(qx::import_name("quorixpy._core", "Env"));
    if (PyUnicode_Check(argument)) return qx::Ref::borrow(argument);
    if (is_env(argument)) return env_message(argument);
    if (is_batch(argument)) return batch_message(argument);
    PyObject* cmodel = nullptr;
    if (qx::check(PyObject_GetOptionalAttr(argument, names.cmodel, &cmodel))) {
        qx::Ref owned = qx::Ref::steal(cmodel);
        return qx::Ref::own(get_model_errormsg_string(qx::handle_of(ptr, owned.get())));
    }
    return qx::text("");
}

qx::Ref error_get_message(const qx::Args& a) {
    return qx::getattr(a[0], names.private_message);
}

qx::Ref error_set_message(const qx::Args& a) {
    qx::setattr(a[0], names.private_message, a[1]);
    return qx::none();
}

qx::Ref error_init(const qx::Args& a) {
    PyObject *self = a[0], *errno_ = a[1], *argument = a[2];
    qx::Ref message = qx::call(frame().global(names.errormsg_from_object).get(), argument);
    qx::Ref base = qx::call(reinterpret_cast<PyObject*>(&PySuper_Type), quorix_error_class, self);
    qx::call_method(base.get(), names.init, errno_, message.get());
    qx::setattr(self, names.errno_, errno_);
    qx::setattr(self, names.message, message.get());
    return qx::none();
}

qx::Ref error_str(const qx::Args& a) {
    return qx::getattr(a[0], names.message);
}

const qx::Member errormsg_function = {"_errormsg_from_object", qx::Kind::function, "(argument)",
                                      errormsg_from_object};
const qx::Member message_getter = {"_get_message", qx::Kind::method, "(self)", error_get_message};
const qx::Member message_setter = {"_set_message", qx::Kind::method, "(self, message)",
                                   error_set_message};
const qx::Member error_members[] = {
    {"__init__", qx::Kind::method, "(self, errno, argument)", error_init},
    {"__str__", qx::Kind::method, "(self)", error_str},
};

void body(qx::Module& m) {
    m.add_function(errormsg_function);
    PyObject* name = m.qualified_name();
    qx::Ref globals = frame().globals();
    qx::Ref getter = qx::make_function(message_getter, name, "QuorixError", globals.get());
    qx::Ref setter = qx::make_function(message_setter, name, "QuorixError", globals.get());
    qx::Ref message =
        qx::call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get(), setter.get());
    qx::Ref cls = m.add_class({"QuorixError",
                               "Quorix exception class",
                               {PyExc_Exception},
                               {{"_get_message", getter.get()},
                                {"_set_message", setter.get()},
                                {"message", message.get()}},
                               error_members});
    quorix_error_class = cls.release();  // kept for the life of the process
}

const qx::NativeExport exports[] = {
    {"_get_env_errormsg_string", qx::errormsg_signature,
     reinterpret_cast<void*>(&get_env_errormsg_string)},
    {"_get_model_errormsg_string", qx::errormsg_signature,
     reinterpret_cast<void*>(&get_model_errormsg_string)},
};

const qx::NativeImport imports[] = {
    qx::import_ptr(ptr),
};

qx::ModuleFrame& frame() {
    static qx::ModuleFrame instance("_exception", names, exports, imports, body);
    return instance;
}

}  // namespace

PyMODINIT_FUNC PyInit__exception() {
    return frame().init();
}
