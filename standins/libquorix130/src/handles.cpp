// Environments and models, the registry of live handles and the error texts.
#include "internal.hpp"

#include <memory>
#include <unordered_map>

namespace qrx {
namespace {

// The first three values index Registry::live, so freed, which has no counter, must stay last.
enum class Kind : uint8_t { env, model, batch, freed };

// Handles are recognised by address, so that a freed one is refused instead of being read. A
// freed address stays on record until a new handle takes it. Freeing changes a record in place
// and so cannot fail; only a new handle's record can, before the handle is given out.
struct Registry {
    std::unordered_map<const void*, Kind> handles;
    int live[3] = {0, 0, 0};  // by Kind
};

Registry& registry() {
    static Registry r;
    return r;
}

// Compares the address without reading through it, so a pointer to freed memory can be asked
// about.
bool holds(const void* handle, Kind kind) {
    const auto& handles = registry().handles;
    auto it = handles.find(handle);
    return it != handles.end() && it->second == kind;
}

void enlist_as(const void* handle, Kind kind) {
    Registry& r = registry();
    // The allocator may hand out an address still on record as freed; a plain insert would keep
    // that old record. If this throws, the counter has not moved yet.
    r.handles.insert_or_assign(handle, kind);
    ++r.live[static_cast<int>(kind)];
}

void delist_as(const void* handle, Kind kind) noexcept {
    Registry& r = registry();
    auto it = r.handles.find(handle);
    // An unknown address or another kind changes nothing, so delisting twice lowers the counter
    // once.
    if (it == r.handles.end() || it->second != kind) return;
    it->second = Kind::freed;
    --r.live[static_cast<int>(kind)];
}

}  // namespace

bool live(const QRXenv* env) {
    return env && holds(env, Kind::env);
}
bool live(const QRXmodel* model) {
    return model && holds(model, Kind::model);
}
bool live(const QRXbatch* batch) {
    return batch && holds(batch, Kind::batch);
}

void enlist(const QRXenv* env) {
    enlist_as(env, Kind::env);
}
void enlist(const QRXmodel* model) {
    enlist_as(model, Kind::model);
}
void enlist(const QRXbatch* batch) {
    enlist_as(batch, Kind::batch);
}
void delist(const QRXenv* env) noexcept {
    delist_as(env, Kind::env);
}
void delist(const QRXmodel* model) noexcept {
    delist_as(model, Kind::model);
}
void delist(const QRXbatch* batch) noexcept {
    delist_as(batch, Kind::batch);
}

// The pointers are copied out, so the caller can free batches while walking the result. Their
// order is unspecified, as it comes from an unordered map.
std::vector<QRXbatch*> live_batches() {
    std::vector<QRXbatch*> found;
    for (const auto& [handle, kind] : registry().handles) {
        if (kind == Kind::batch) found.push_back(static_cast<QRXbatch*>(const_cast<void*>(handle)));
    }
    return found;
}

namespace {
// Null and unknown handles get different error codes. The handle is dereferenced only after live()
// has found its address on record.
template <class T>
T& checked(T* handle, const char* what) {
    if (!handle) fail(QRX_ERROR_NULL_ARGUMENT, std::string("Null ") + what + " handle");
    if (!live(handle)) fail(QRX_ERROR_INVALID_ARGUMENT, std::string("Invalid ") + what + " handle");
    return *handle;
}
}  // namespace

QRXenv& require(QRXenv* env) {
    return checked(env, "environment");
}
QRXmodel& require(QRXmodel* model) {
    return checked(model, "model");
}
QRXbatch& require(QRXbatch* batch) {
    return checked(batch, "batch");
}

// For the test control: a bad handle, null included, throws ControlError instead of giving a
// library error code.
QRXmodel& controlled(QRXmodel* model) {
    if (!live(model)) throw control::ControlError("not a live model handle");
    return *model;
}

// Any class not named falls to the general constraints, so the caller must rule out the model
// class first.
ElementSet& elements_of(QRXmodel& model, int objclass) {
    switch (objclass) {
        case QRX_ATTRCLASS_VAR:
            return model.vars;
        case QRX_ATTRCLASS_CONSTR:
            return model.constrs;
        case QRX_ATTRCLASS_QCONSTR:
            return model.qconstrs;
        default:
            return model.genconstrs;
    }
}

}  // namespace qrx

namespace qrx::control {

bool is_live(const void* handle) {
    auto it = registry().handles.find(handle);
    return it != registry().handles.end() && it->second != Kind::freed;
}

// An address that was never handed out is neither live nor freed.
bool is_freed(const void* handle) {
    return holds(handle, Kind::freed);
}

LiveCounts live_counts() {
    const int* live = registry().live;
    return {live[static_cast<int>(Kind::env)], live[static_cast<int>(Kind::model)],
            live[static_cast<int>(Kind::batch)]};
}

}  // namespace qrx::control

using namespace qrx;

extern "C" {

const char* QRXgeterrormsg(QRXenv* env) {
    Call(__func__).pointer("env", env);
    if (!env) return "No environment";
    if (!live(env)) return "Invalid environment handle";
    // The pointer leads into the environment's own string, so it lasts until that text changes or
    // the environment is freed.
    return env->error.c_str();
}

const char* QRXgetmerrormsg(QRXmodel* model) {
    Call(__func__).pointer("model", model);
    if (!model) return "No model";
    if (!live(model)) return "Invalid model handle";
    return model->error.c_str();
}

int QRXloadenv(QRXenv** envp, const char* logfilename) {
    Call call(__func__);
    call.text("logfilename", logfilename);
    return call.run(nullptr, [&] {
        require_out(envp, "environment");
        *envp = nullptr;
        // The unique_ptr owns the environment until it is on record: if enlist throws, it is
        // deleted and the caller's pointer stays null.
        auto env = std::make_unique<QRXenv>();
        enlist(env.get());
        *envp = env.release();
    });
}

// Models of a freed environment live on; they no longer give it as their environment.
void QRXfreeenv(QRXenv* env) {
    Call(__func__).pointer("env", env);
    // live() must come first, because batch_owned can be read only from a living environment.
    // Null, freed and batch-owned handles are ignored, as there is no result to report them with.
    if (!live(env) || env->batch_owned) return;
    delist(env);
    delete env;
}

int QRXnewmodel(QRXenv* env, QRXmodel** modelp, const char* name) {
    Call call(__func__);
    call.text("name", name);
    return call.on_env(env, [&](QRXenv& e) {
        require_out(modelp, "model");
        *modelp = nullptr;
        auto model = std::make_unique<QRXmodel>();
        // The model borrows the environment without owning it, so the pointer can outlive it;
        // check live() before use.
        model->env = &e;
        model->values[ModelName] = std::string(name ? name : "");
        enlist(model.get());
        *modelp = model.release();
    });
}

int QRXfreemodel(QRXmodel* model) {
    Call call(__func__);
    return call.on_model(model, [&](QRXmodel& m) {
        // Delisting cannot fail, so the record is changed before the memory goes. m must not be
        // touched after the delete.
        delist(&m);
        delete &m;
    });
}

QRXenv* QRXgetenv(QRXmodel* model) {
    Call call(__func__);
    // The order matters: the fault is used up even for a bad handle, and model->env is read only
    // once the model is known to be live. Having no error code, the function reports each of these
    // cases as null.
    if (call.fault() || !live(model) || !live(model->env)) return nullptr;
    return model->env;
}

}  // extern "C"
