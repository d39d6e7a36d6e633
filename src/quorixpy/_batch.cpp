// Batch: a handle on one request of the Job Exchange, and the one object of the package that
// owns a solver-library resource (its batch handle, freed through the library exactly once).
#include "attrtypes.hpp"
#include "batch_names.hpp"
#include "handles.hpp"
#include "kinds.hpp"
#include "package.hpp"
#include "params.hpp"

#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "quorix130.h"

// The fields of the shared kinds this module gives: its load frame alone.
struct qx::kind::Scope {
    qx::ModuleFrame& (*frame)();
};

namespace qx::kind {
namespace {

bool batch(PyObject* o) {
    return of_global(o, batch::names.Batch);
}

}  // namespace
}  // namespace qx::kind

namespace {

using batch::names;

qx::ErrorText env_errormsg;
// Bound as every module that reports library errors binds it; batch errors are environment
// errors, so it is never called here.
qx::ErrorText model_errormsg;
qx::WrapPtr wrapptr;
qx::Ptr ptr;
qx::ModuleFrame& frame();

// ---- errors ----

[[noreturn]] void raise_quorix_error(PyObject* code, PyObject* argument) {
    qx::raise_quorix_error(frame().global(names.QuorixError).get(), code, argument);
}

// The message comes from `argument`: an Env, this Batch, or the text itself.
[[noreturn]] void raise_library_error(int code, PyObject* argument) {
    raise_quorix_error(qx::integer(code).get(), argument);
}

[[noreturn]] void raise_freed() {
    raise_quorix_error(qx::integer(0).get(), qx::text("Batch has already been freed").get());
}

[[noreturn]] void raise_internal() {
    qx::Ref internal = qx::getattr(frame().global(names.QRX).get(), names.INTERNAL);
    raise_quorix_error(internal.get(), qx::text("Unexpected internal error").get());
}

// ---- ownership ----

using PendingBatch = qx::LibraryHandle<QRXbatch, QRXfreebatch>;

// A batch handle taken out of the record: freed when this goes away, and only then the user's
// Env it was opened in, which must outlive it.
struct TakenBatch {
    qx::Ref user_env;
    PendingBatch batch;  // the last member, so the first to go
};

// A batch that an object takes over: the handle, its environment, and the capsules made for
// them (None for a null environment).
struct Opened {
    QRXbatch* batch = nullptr;
    QRXenv* env = nullptr;
    qx::Ref cbatch, cenv;
};

// The batch handles that Batch objects own, by object: the one owner of each handle from the
// step in which `__init__` records it to the step in which a disposal takes it out, neither of
// which runs Python code. The fields name the handle for Python code and for the library calls,
// which pass it on only while it is the one the object owns; the capsules made for it are
// withdrawn as it leaves. The record also holds the user's Env until the handle is freed:
// `_uenv` is an attribute that Python code may clear. An object that dies owning its handle
// (its `dispose` overridden) leaves it here for whatever object takes its address, which then
// frees it at most once. The record is never destroyed: what it holds at exit outlives the
// interpreter.
class OwnedBatches {
  public:
    // `self` takes the pending handle over, opened in `user_env`. What `self` owns already
    // (taken over by an `__init__` that a disposal ran) is handed back, to be freed.
    TakenBatch adopt(const PyObject* self, PendingBatch& pending, const Opened& opened,
                     PyObject* user_env) {
        Owned& slot = owned_[self];  // may throw: the handle is still pending
        Owned displaced = std::exchange(slot, Owned{opened, qx::Ref::borrow(user_env)});
        pending.hand_over();
        return taken_out(displaced);
    }

    // Takes out what `self` owns; nothing when it owns no handle. The entry leaves the record
    // before anything it held is released.
    TakenBatch release(const PyObject* self) {
        auto entry = owned_.extract(self);
        if (entry.empty()) return {};
        return taken_out(entry.mapped());
    }

    QRXbatch* batch_of(const PyObject* self) const {
        auto it = owned_.find(self);
        return it == owned_.end() ? nullptr : it->second.opened.batch;
    }
    QRXenv* env_of(const PyObject* self) const {
        auto it = owned_.find(self);
        return it == owned_.end() ? nullptr : it->second.opened.env;
    }

  private:
    struct Owned {
        Opened opened;
        qx::Ref user_env;
    };

    // What leaves the record: its capsules withdrawn, its handle to be freed.
    static TakenBatch taken_out(Owned& entry) {
        qx::withdraw_handle(entry.opened.cbatch);
        qx::withdraw_handle(entry.opened.cenv);
        return TakenBatch{std::move(entry.user_env), PendingBatch(entry.opened.batch)};
    }

    std::unordered_map<const PyObject*, Owned> owned_;
};

OwnedBatches& owned = *new OwnedBatches;

// For the modules that read a Batch's `_cenv` (the message lookup of `_exception`): `env` when
// it is the environment of the batch that `self` owns, else null. Runs no Python code.
void* owned_env(PyObject* self, void* env) {
    return env && env == owned.env_of(self) ? env : nullptr;
}

// ---- fields and handles ----

// A field read from the instance dictionary itself (null when absent), for the code paths
// that must not fall into __getattr__: it tests these very fields.
qx::Ref own_field(PyObject* self, PyObject* name) {
    qx::Ref dict = qx::Ref::own(PyObject_GenericGetDict(self, nullptr));
    PyObject* value = nullptr;
    qx::check(PyDict_GetItemRef(dict.get(), name, &value));
    return qx::Ref::steal(value);
}

// The handle in `cbatch` when it is the one `self` owns, else null, which the library refuses
// as it does after disposal. What is neither None nor a handle capsule raises `_ptr`'s error.
QRXbatch* owned_handle(PyObject* self, PyObject* cbatch) {
    void* handle = qx::handle_of(ptr, cbatch);
    return handle && handle == owned.batch_of(self) ? static_cast<QRXbatch*>(handle) : nullptr;
}

// Whether the object holds the batch it owns: a capsule left over from a freed handle, or
// copied from another Batch, reads as freed.
bool holds_batch(PyObject* self) {
    qx::Ref cbatch = own_field(self, names.cbatch);
    return cbatch && owned_handle(self, cbatch.get());
}

// Read afresh for every library call, after any Python code of the caller.
QRXbatch* batch_handle(PyObject* self) {
    return owned_handle(self, qx::getattr(self, names.cbatch).get());
}

// The batch's environment, valid only while the batch lives: `_cenv` reaches the library only
// while it is the environment of the batch that the object owns.
QRXenv* batch_env_handle(PyObject* self) {
    void* env = qx::handle_of(ptr, qx::getattr(self, names.cenv).get());
    return static_cast<QRXenv*>(owned_env(self, env));
}

// ---- texts for the library ----

qx::Ref library_bytes(PyObject* value) {
    return qx::call(frame().global(names.stringtobytes).get(), value);
}

// The library reads a text up to its first NUL, so a text holding one is refused instead of
// reaching it cut short.
const char* library_text(const qx::Ref& bytes) {
    char* text = nullptr;
    qx::check(PyBytes_AsStringAndSize(bytes.get(), &text, nullptr));
    return text;
}

qx::Ref text_from_library(const char* text) {
    qx::Ref bytes = qx::Ref::own(PyBytes_FromString(text ? text : ""));
    return qx::call(frame().global(names.bytestostring).get(), bytes.get());
}

// ---- opening and disposal ----

// Frees the handle that `self` owns, if any: it leaves the record and is freed in one step, with
// no Python code between; the user's Env it held goes after. The library's code, or 0 when
// there was nothing to free.
int free_owned(PyObject* self) {
    TakenBatch taken = owned.release(self);
    return taken.batch.get() ? QRXfreebatch(taken.batch.hand_over()) : 0;
}

// Leaves the object disposed. The handle leaves the object and is freed between two stores,
// with no Python code in between: a disposal re-entered from any store (a dict subclass as
// `__dict__`, a `__setattr__` override, a `__del__` they call) frees it or finds it gone.
void dispose_handle(PyObject* self) {
    qx::setattr(self, names.cenv, Py_None);
    qx::setattr(self, names.uenv, Py_None);
    qx::Ref cbatch = own_field(self, names.cbatch);
    bool named = cbatch && cbatch.get() != Py_None;
    if (named) qx::handle_of(ptr, cbatch.get());  // `_ptr` refuses what is no handle capsule
    int code = free_owned(self);
    // An `__init__` run by a store above names the batch that was just freed: its environment
    // died with it.
    qx::Ref cenv = own_field(self, names.cenv);
    if (cenv && cenv.get() != Py_None) qx::setattr(self, names.cenv, Py_None);
    if (named) qx::setattr(self, names.cbatch, Py_None);
    if (code) raise_library_error(code, self);
}

// Stores None into a field that still holds `value`.
void clear_field(PyObject* self, PyObject* name, PyObject* value) {
    if (own_field(self, name).get() == value) qx::setattr(self, name, Py_None);
}

// Stores the fields of a batch that the object has just taken over. A disposal that a store
// runs frees the batch, and its environment with it: what was stored of them is cleared again
// and nothing more is stored.
void store_fields(PyObject* self, const Opened& opened, PyObject* user_env) {
    auto disposed = [&] {
        return owned.batch_of(self) != opened.batch || owned.env_of(self) != opened.env;
    };
    qx::setattr(self, names.cbatch, opened.cbatch.get());
    if (disposed()) return clear_field(self, names.cbatch, opened.cbatch.get());
    qx::setattr(self, names.cenv, opened.cenv.get());
    if (disposed()) return clear_field(self, names.cenv, opened.cenv.get());
    qx::setattr(self, names.uenv, user_env);
}

qx::Ref resolve_env(PyObject* env) {
    if (env != Py_None) return qx::Ref::borrow(env);
    return qx::call_method(frame().global(names.quorix).get(), names.getdefaultenv);
}

#define NEW_PARAMS(X) X(cls) QX_VARARGS(X, args) QX_VARKW(X, kwargs)
QX_PARAMS_STRUCT(NewArguments, NEW_PARAMS);

qx::Ref batch_new(const qx::Args& a) {
    const NewArguments p(a);
    qx::Ref self =
        qx::call_method(reinterpret_cast<PyObject*>(&PyBaseObject_Type), names.new_, p.cls);
    qx::setattr(self.get(), names.cbatch, Py_None);
    return self;
}

#define INIT_PARAMS(X) X(self) X(batchID) X(env, "None")
QX_PARAMS_STRUCT(InitArguments, INIT_PARAMS);

qx::Ref batch_init(const qx::Args& a) {
    const InitArguments p(a);
    qx::Ref id = library_bytes(qx::Ref::own(PyObject_Str(p.batchID)).get());
    qx::Ref env = resolve_env(p.env);
    auto* env_handle =
        static_cast<QRXenv*>(qx::handle_of(ptr, qx::getattr(env.get(), names.cenv).get()));
    // Held from the call on: a handle given together with a failure code is freed as well.
    PendingBatch batch;
    int code = QRXgetbatch(env_handle, library_text(id), batch.out());
    if (code) raise_library_error(code, env.get());
    QRXbatch* handle = batch.get();
    QRXenv* batch_env = QRXgetbatchenv(handle);
    const Opened opened{handle, batch_env, qx::wrap_handle(wrapptr, handle),
                        qx::wrap_handle(wrapptr, batch_env)};
    dispose_handle(p.self);  // a second __init__ gives up the handle it holds
    // The object's from here on, whatever the stores do: its disposal frees it.
    TakenBatch displaced = owned.adopt(p.self, batch, opened, env.get());
    store_fields(p.self, opened, env.get());
    return qx::none();
}

qx::Ref batch_del(const qx::Args& a) {
    return qx::call_method(a[0], names.dispose);
}

qx::Ref batch_dispose(const qx::Args& a) {
    dispose_handle(a[0]);
    return qx::none();
}

qx::Ref batch_close(const qx::Args& a) {
    return qx::call_method(a[0], names.dispose);
}

qx::Ref batch_enter(const qx::Args& a) {
    return qx::Ref::borrow(a[0]);
}

#define EXIT_PARAMS(X) X(self) X(exc_type) X(exc_value) X(traceback)
QX_PARAMS_STRUCT(ExitArguments, EXIT_PARAMS);

qx::Ref batch_exit(const qx::Args& a) {
    qx::call_method(ExitArguments(a).self, names.close);
    return qx::boolean(false);
}

// ---- attributes ----

// The flags of a batch attribute; a name the library does not know raises AttributeError
// with the batch environment's error text.
int attribute_flags(PyObject* self, const char* name) {
    int flags = 0;
    if (QRXgetbatchattrflags(batch_handle(self), name, &flags) != 0) {
        qx::Ref message = qx::Ref::own(env_errormsg(batch_env_handle(self)));
        qx::raise(PyExc_AttributeError, message.get());
    }
    return flags;
}

// Attribute names reach the library lower-cased: they match regardless of case.
qx::Ref library_name(PyObject* name) {
    return library_bytes(qx::call_method(name, names.lower).get());
}

// A batch attribute's value as Python reads it, by the C type of its row in the attribute type
// table: integers and texts, the types of the batch calls.
qx::Ref batch_value(int value) {
    return qx::integer(value);
}
qx::Ref batch_value(const char* value) {
    return text_from_library(value);
}

// The codes of the value reads are not tested: a failed read gives 0 or "".
qx::Ref batch_getattr(const qx::Args& a) {
    PyObject *self = a[0], *name = a[1];
    if (!holds_batch(self)) raise_freed();
    qx::Ref bytes = library_name(name);
    const char* attr = library_text(bytes);
    return qx::attrtype::with_row(
        attribute_flags(self, attr) & QRX_BATCHATTR_TYPEMASK,
        [&]<class T>(const qx::attrtype::Row<T>& row) -> qx::Ref {
            if constexpr (std::is_same_v<T, int> || std::is_same_v<T, const char*>) {
                T value{};
                row.get_batch(batch_handle(self), attr, &value);
                return batch_value(value);
            } else {
                raise_internal();
            }
        },
        []() -> qx::Ref { raise_internal(); });
}

// Private fields go to the instance dictionary; no batch attribute can be written.
qx::Ref batch_setattr(const qx::Args& a) {
    PyObject *self = a[0], *name = a[1], *value = a[2];
    if (qx::is_private_name_by_index(name)) {
        qx::Ref dict = qx::Ref::own(PyObject_GenericGetDict(self, nullptr));
        qx::check(PyObject_SetItem(dict.get(), name, value));
        return qx::none();
    }
    if (!holds_batch(self)) raise_freed();
    qx::Ref bytes = library_name(name);
    if (attribute_flags(self, library_text(bytes)) & QRX_BATCHATTR_READONLY) {
        qx::raisef(PyExc_AttributeError, "Attribute '%S' cannot be set", name);
    }
    raise_internal();
}

qx::Ref batch_eq(const qx::Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (!qx::kind::batch(other)) return qx::boolean(false);
    qx::Ref mine = qx::getattr(self, names.batchID);
    qx::Ref theirs = qx::getattr(other, names.batchID);
    return qx::Ref::own(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
}

qx::Ref batch_repr(const qx::Args& a) {
    PyObject* self = a[0];
    if (!batch_handle(self)) return qx::text("<quorixpy.Batch, invalid or closed state>");
    qx::Ref id = qx::getattr(self, names.BatchID);
    return qx::call_method(qx::text("<quorixpy.Batch, ID {}>").get(), names.format, id.get());
}

// The library's attribute names as it spells them; a name it does not give is left out.
void append_library_names(PyObject* self, PyObject* list) {
    int count = QRXgetnumbatchattributes(batch_env_handle(self));
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        QRXgetbatchattrname(batch_env_handle(self), i, &name);
        if (name) qx::check(PyList_Append(list, text_from_library(name).get()));
    }
}

qx::Ref batch_dir(const qx::Args& a) {
    PyObject* self = a[0];
    qx::Ref library_names = qx::Ref::own(PyList_New(0));
    append_library_names(self, library_names.get());
    return qx::dir_listing(self, library_names.get());
}

// ---- requests to the Job Exchange ----

template <int (*request)(QRXbatch*)>
qx::Ref batch_request(const qx::Args& a) {
    PyObject* self = a[0];
    int code = request(batch_handle(self));
    if (code) raise_library_error(code, self);
    return qx::none();
}

// The text is copied and released at once, also when it is not valid UTF-8; it is held from
// the call on, so that a text given together with a failure code is released as well.
qx::Ref batch_json_solution(const qx::Args& a) {
    PyObject* self = a[0];
    qx::LibraryHandle<char, QRXfree> text;
    int code = QRXgetbatchjsonsolution(batch_handle(self), text.out());
    if (code) raise_library_error(code, self);
    if (!text.get()) return qx::text("");
    auto length = static_cast<Py_ssize_t>(std::strlen(text.get()));
    return qx::Ref::own(PyUnicode_DecodeUTF8(text.get(), length, "strict"));
}

// The handle is read after the name's conversion, which runs the name's own code: that may
// dispose this Batch, and a new batch may take the freed address.
qx::Ref batch_write_json_solution(const qx::Args& a) {
    PyObject* self = a[0];
    qx::Ref filename = library_bytes(a[1]);
    const char* text = library_text(filename);
    int code = QRXwritebatchjsonsolution(batch_handle(self), text);
    if (code) raise_library_error(code, self);
    return qx::none();
}

// ---- the class ----

const char batch_doc[] =
    R"(Quorix batch object.  A batch request is a model that the Quorix Job
Exchange stores and optimizes; a Batch object is a handle on one such
request, opened by the request's ID.

Commonly used methods:

  abort(): Abort the processing of the batch request.
  discard(): Remove the batch request and its data from the Job Exchange.
  dispose(): Free all resources associated with this Batch object.
  getJSONSolution(): Retrieve the solution of a completed request as JSON.
  update(): Refresh the batch attributes from the Job Exchange.

Attributes that can be queried:

  BatchErrorCode: Last error code for the batch object.
  BatchErrorMessage: Last error string for the batch object.
  BatchID: ID of the associated batch request.
  BatchStatus: Batch object status.
)";

const qx::DocSections dispose_doc = {
    .routine = "dispose()",
    .purpose = "Free all resources associated with this Batch object.",
    .arguments = "None.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "batch.dispose()",
    .notes = "After a call to dispose(), the Batch object must no longer be used.",
};

const qx::DocSections close_doc = {
    .routine = "close()",
    .purpose = "A synonym of Batch.dispose().",
    .arguments = "None.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "batch.close()",
};

const qx::DocSections abort_doc = {
    .routine = "abort()",
    .purpose =
        "The Job Exchange aborts the processing of this batch request.\n"
        "Its status becomes QRX.BATCH_ABORTED.",
    .arguments = "None.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "batch.abort()",
};

const qx::DocSections retry_doc = {
    .routine = "retry()",
    .purpose =
        "The Job Exchange retries the optimization of this batch request,\n"
        "which must have failed or been aborted.  Its status becomes\n"
        "QRX.BATCH_SUBMITTED.",
    .arguments = "None.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "batch.retry()",
};

const qx::DocSections discard_doc = {
    .routine = "discard()",
    .purpose =
        "The Job Exchange discards the input and output data of this batch\n"
        "request, the stored solution included, to save storage on the\n"
        "server.  Later queries of the request fail with the code\n"
        "QRX_ERROR_DATA_NOT_AVAILABLE.",
    .arguments = "None.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "batch.discard()",
};

const qx::DocSections update_doc = {
    .routine = "update()",
    .purpose =
        "Refresh all batch attributes from the Job Exchange.  Batch\n"
        "attributes are cached locally; this fetches their latest values.",
    .arguments = "None.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "batch.update()\n"
        "print(batch.BatchStatus)",
};

const qx::DocSections get_json_solution_doc = {
    .routine = "getJSONSolution()",
    .purpose =
        "Query the stored solution of this batch request from the Job\n"
        "Exchange.  The status of the request must be QRX.BATCH_COMPLETED.",
    .arguments = "None.",
    .returns = "A JSON string representation of the solution.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "if batch.BatchStatus == qx.QRX.BATCH_COMPLETED:\n"
        "    print(batch.getJSONSolution())",
};

const qx::DocSections write_json_solution_doc = {
    .routine = "writeJSONSolution(filename)",
    .purpose =
        "Query the stored solution of this batch request from the Job\n"
        "Exchange and write it to a file as JSON.  The status of the\n"
        "request must be QRX.BATCH_COMPLETED.",
    .arguments = "filename (string): The name of the file to write.",
    .returns = "None.",
    .example =
        "batch = qx.Batch(batchID, env)\n"
        "if batch.BatchStatus == qx.QRX.BATCH_COMPLETED:\n"
        "    batch.writeJSONSolution(\"solution.json\")",
};

using qx::Kind;

const qx::Member batch_members[] = {
    {"__new__", Kind::staticmethod, NewArguments::signature, batch_new},
    {"__init__", Kind::method, InitArguments::signature, batch_init},
    {"__getattr__", Kind::method, "(self, name)", batch_getattr},
    {"__setattr__", Kind::method, "(self, name, value)", batch_setattr},
    {"__del__", Kind::method, "(self)", batch_del},
    {"dispose", Kind::method, "(self)", batch_dispose, dispose_doc},
    {"close", Kind::method, "(self)", batch_close, close_doc},
    {"__enter__", Kind::method, "(self)", batch_enter},
    {"__exit__", Kind::method, ExitArguments::signature, batch_exit},
    {"__eq__", Kind::method, "(self, other)", batch_eq},
    {"__repr__", Kind::method, "(self)", batch_repr},
    {"__dir__", Kind::method, "(self)", batch_dir},
    {"abort", Kind::method, "(self)", batch_request<QRXabortbatch>, abort_doc},
    {"retry", Kind::method, "(self)", batch_request<QRXretrybatch>, retry_doc},
    {"discard", Kind::method, "(self)", batch_request<QRXdiscardbatch>, discard_doc},
    {"update", Kind::method, "(self)", batch_request<QRXupdatebatch>, update_doc},
    {"getJSONSolution", Kind::method, "(self)", batch_json_solution, get_json_solution_doc},
    {"writeJSONSolution", Kind::method, "(self, filename)", batch_write_json_solution,
     write_json_solution_doc},
};

void body(qx::Module& m) {
    m.import_from("quorixpy._core", {"quorix"});
    m.import_from(qx::exception_module, {"QuorixError"});
    m.import_from("quorixpy._qrx", {"QRX"});
    m.import_from(qx::common_module, {"_bytestostring", "_stringtobytes"});
    m.add_class({"Batch", batch_doc, {}, {}, batch_members});
}

const qx::NativeExport exports[] = {
    {"_batch_env", qx::batch_env_signature, reinterpret_cast<void*>(&owned_env)},
};

const qx::NativeImport imports[] = {
    qx::import_env_errormsg(env_errormsg),
    qx::import_model_errormsg(model_errormsg),
    qx::import_wrapptr(wrapptr),
    qx::import_ptr(ptr),
};

qx::ModuleFrame& frame() {
    static qx::ModuleFrame instance("_batch", names, exports, imports, body);
    return instance;
}

}  // namespace

// What the shared kinds read of this module.
const qx::kind::Scope qx::kind::scope = {.frame = frame};

PyMODINIT_FUNC PyInit__batch() {
    return frame().init();
}
