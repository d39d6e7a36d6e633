// Environments and models, the registry of live handles and the error texts.
#include "internal.hpp"

#include <memory>
#include <unordered_set>

namespace qrx {
namespace {

// Handles are recognised by address, so that a freed one is refused instead of being read.
// `freed` holds the addresses of freed handles until one is given out again.
struct Registry {
    std::unordered_set<const void*> envs, models, batches, freed;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool live(const QRXenv* env) {
    return env && registry().envs.contains(env);
}
bool live(const QRXmodel* model) {
    return model && registry().models.contains(model);
}
bool live(const QRXbatch* batch) {
    return batch && registry().batches.contains(batch);
}

namespace {
void enlist_in(std::unordered_set<const void*>& live, const void* handle) {
    registry().freed.erase(handle);
    live.insert(handle);
}
void delist_from(std::unordered_set<const void*>& live, const void* handle) {
    if (live.erase(handle)) registry().freed.insert(handle);
}
}  // namespace

void enlist(const QRXenv* env) {
    enlist_in(registry().envs, env);
}
void enlist(const QRXmodel* model) {
    enlist_in(registry().models, model);
}
void enlist(const QRXbatch* batch) {
    enlist_in(registry().batches, batch);
}
void delist(const QRXenv* env) {
    delist_from(registry().envs, env);
}
void delist(const QRXmodel* model) {
    delist_from(registry().models, model);
}
void delist(const QRXbatch* batch) {
    delist_from(registry().batches, batch);
}

namespace {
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

QRXmodel& controlled(QRXmodel* model) {
    if (!live(model)) throw control::ControlError("not a live model handle");
    return *model;
}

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
    const Registry& r = registry();
    return r.envs.contains(handle) || r.models.contains(handle) || r.batches.contains(handle);
}

bool is_freed(const void* handle) {
    return registry().freed.contains(handle);
}

LiveCounts live_counts() {
    const Registry& r = registry();
    return {static_cast<int>(r.envs.size()), static_cast<int>(r.models.size()),
            static_cast<int>(r.batches.size())};
}

}  // namespace qrx::control

using namespace qrx;

extern "C" {

const char* QRXgeterrormsg(QRXenv* env) {
    Call(__func__).pointer("env", env);
    if (!env) return "No environment";
    if (!live(env)) return "Invalid environment handle";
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
        auto env = std::make_unique<QRXenv>();
        enlist(env.get());
        *envp = env.release();
    });
}

// Models of a freed environment live on; they no longer give it as their environment.
void QRXfreeenv(QRXenv* env) {
    Call(__func__).pointer("env", env);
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
        model->env = &e;
        model->values[ModelName] = std::string(name ? name : "");
        enlist(model.get());
        *modelp = model.release();
    });
}

int QRXfreemodel(QRXmodel* model) {
    Call call(__func__);
    return call.on_model(model, [&](QRXmodel& m) {
        delist(&m);
        delete &m;
    });
}

QRXenv* QRXgetenv(QRXmodel* model) {
    Call call(__func__);
    if (call.fault() || !live(model) || !live(model->env)) return nullptr;
    return model->env;
}

}  // extern "C"
