// The Job Exchange stand-in: an in-memory table of batch requests, and the batch handles on
// them. A handle caches the request's attributes when it opens and on each update or action.
#include "internal.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace qrx {
namespace {

struct BatchAttribute {
    const char* name;
    int type;
    bool readonly;
    Value initial;
};

// Positions of the first two entries of batch_attribute_list. Request values and handle caches use
// the same positions, so reordering the list without this enum would make status_of read the wrong
// entry.
enum BatchAttr { BatchID, BatchStatus };

// Made when the library loads: a call never allocates to read the list.
const std::vector<BatchAttribute> batch_attribute_list = {
    {"BatchID", QRX_ATTRTYPE_STRING, true, std::string()},
    {"BatchStatus", QRX_ATTRTYPE_INT, true, QRX_BATCH_CREATED},
    {"BatchErrorCode", QRX_ATTRTYPE_INT, true, 0},
    {"BatchErrorMessage", QRX_ATTRTYPE_STRING, true, std::string()},
    {"BatchRuntime", QRX_ATTRTYPE_DOUBLE, true, 0.0},
    {"BatchPriority", QRX_ATTRTYPE_INT, false, 0},
};

const std::vector<BatchAttribute>& batch_attributes() {
    return batch_attribute_list;
}

// Returns the position in the list, which is also the index into a request's values and a handle's
// cache, or -1 when no name matches.
int find_batch_attribute(std::string_view name) {
    const auto& list = batch_attributes();
    for (size_t i = 0; i < list.size(); ++i) {
        if (same_name(list[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

// The same lookup for library calls: a null or unknown name becomes an error code instead of -1,
// so the result can be used as an index at once.
int batch_attribute(const char* name) {
    if (!name) fail(QRX_ERROR_NULL_ARGUMENT, "No attribute name given");
    int i = find_batch_attribute(name);
    if (i < 0) fail(QRX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown batch attribute " + quoted(name));
    return i;
}

// Getters rely on this check, because they unpack the cached value by its type straight
// afterwards.
int typed_batch_attribute(const char* name, int type) {
    int i = batch_attribute(name);
    const BatchAttribute& a = batch_attributes()[i];
    if (a.type != type) {
        fail(QRX_ERROR_INVALID_ARGUMENT,
             std::string("Batch attribute ") + quoted(a.name) + " is of type " + type_noun(a.type));
    }
    return i;
}

// One request as the exchange holds it. The values stand in the order of batch_attribute_list.
// handles goes up and down with the open handles, whereas the counters in the last line only grow.
struct Request {
    std::vector<Value> values;
    std::optional<std::string> solution;
    bool discarded = false;
    int handles = 0;
    int opened = 0, aborted = 0, retried = 0, discards = 0, updated = 0, freed = 0;
};

struct Exchange {
    // The transparent comparison lets find_request search with a string view without building a
    // string. Map nodes do not move, so a Request pointer stays valid while other requests are
    // added.
    std::map<std::string, Request, std::less<>> requests;
    std::unordered_set<const void*> texts;  // solution texts handed out, not yet released
    int free_calls = 0;
};

Exchange& exchange() {
    static Exchange e;
    return e;
}

Request* find_request(std::string_view id) {
    auto it = exchange().requests.find(id);
    return it == exchange().requests.end() ? nullptr : &it->second;
}

// The request behind a handle, refused once it has been discarded (or forgotten).
Request& request_of(const QRXbatch& b) {
    Request* r = find_request(b.id);
    if (!r || r->discarded) {
        fail(QRX_ERROR_DATA_NOT_AVAILABLE, "Batch request " + quoted(b.id) + " is not available");
    }
    return *r;
}

// Returns a reference, so actions assign through it. The entry holds an int from add_batch on, and
// apply refuses values of another type for it, which is what std::get needs.
int& status_of(Request& r) {
    return std::get<int>(r.values[BatchStatus]);
}

const std::string& solution_of(const QRXbatch& b) {
    Request& r = request_of(b);
    // The status tested is the request's own, not the handle's cached one. A request that
    // completed after the handle was opened therefore yields its solution without an update first.
    if (status_of(r) != QRX_BATCH_COMPLETED || !r.solution) {
        fail(QRX_ERROR_DATA_NOT_AVAILABLE,
             "No solution available for batch request " + quoted(b.id));
    }
    return *r.solution;
}

// Runs an action on the request and refreshes the handle's cache from it. The copy is made
// first: an action refuses before it changes anything, and changes only the status.
template <class A>
int act(Call& call, QRXbatch* batch, A&& action) {
    return call.on_batch(batch, [&](QRXbatch& b) {
        Request& r = request_of(b);
        // Copying texts can fail for want of memory. Done before the action, such a failure
        // changes neither the request nor the cache.
        std::vector<Value> refreshed = copies_of(r.values);
        action(r);
        // The copy still holds the status from before the action: after aborting a submitted
        // request it says submitted until this line. The swap then replaces the cache without
        // allocating.
        refreshed[BatchStatus] = r.values[BatchStatus];
        b.cache.swap(refreshed);
    });
}

// Allows an action in either of two statuses. It has to run before the action changes anything,
// because act does not undo changes.
void require_status(Request& r, int first, int second, const char* action) {
    int status = status_of(r);
    if (status != first && status != second) {
        fail(QRX_ERROR_INVALID_ARGUMENT, std::string("Batch request cannot be ") + action +
                                             " in status " + std::to_string(status));
    }
}

void apply(Request& r, const control::BatchValues& values) {
    // The whole list is checked before the first value is stored, so a wrong name or type leaves
    // the request as it was. Unset is refused as well, which keeps an int entry an int for the
    // getters.
    for (const auto& [name, value] : values) {
        int i = find_batch_attribute(name);
        if (i < 0) throw control::ControlError("unknown batch attribute " + quoted(name));
        if (i == BatchID) throw control::ControlError("BatchID is the request's ID");
        int type = batch_attributes()[i].type;
        bool fits = (type == QRX_ATTRTYPE_INT && std::holds_alternative<int>(value)) ||
                    (type == QRX_ATTRTYPE_DOUBLE && std::holds_alternative<double>(value)) ||
                    (type == QRX_ATTRTYPE_STRING && (std::holds_alternative<std::string>(value) ||
                                                     std::holds_alternative<NullText>(value)));
        if (!fits) throw control::ControlError("a value of the wrong type for " + quoted(name));
    }
    // Only the request changes; open handles show their cached values until their next update or
    // action. If a name occurs twice, the later value stays.
    for (const auto& [name, value] : values) r.values[find_batch_attribute(name)] = value;
}

// Used by unique_ptr, which calls it only for a non-null file, so a failed fopen needs no handling
// of its own.
struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
};

Request& controlled_request(std::string_view id) {
    Request* r = find_request(id);
    if (!r) throw control::ControlError("no batch request " + quoted(id));
    return *r;
}

// Uses find_request and not request_of, so a handle can still be freed after its request was
// discarded or forgotten. The environment belongs to the handle and goes first, because its
// pointer is read from the handle.
void release_batch(QRXbatch& b) noexcept {
    if (Request* r = find_request(b.id)) {
        --r->handles;
        ++r->freed;
    }
    delist(b.env);
    delete b.env;
    delist(&b);
    delete &b;
}

}  // namespace

void reset_exchange() {
    Exchange& e = exchange();
    // Texts are allocated as character arrays, so they have to be released through a character
    // pointer with delete[].
    for (const void* text : e.texts) delete[] static_cast<const char*>(text);
    for (QRXbatch* batch : live_batches()) {
        // Only handles whose free was refused are released. Others stay live, but their request is
        // gone afterwards, and request_of refuses them until they are freed.
        if (batch->free_refused) release_batch(*batch);
    }
    e = Exchange{};
}

}  // namespace qrx

namespace qrx::control {

// Builds the request completely before entering it in the table, so a value refused by apply
// leaves no half-made request. Because apply runs after the status is set, a BatchStatus among the
// values overrides the status argument.
void add_batch(std::string id, int status, std::optional<std::string> solution,
               const BatchValues& values) {
    if (find_request(id)) throw ControlError("batch request " + quoted(id) + " exists");
    Request r;
    for (const BatchAttribute& a : batch_attributes()) r.values.push_back(copy_of(a.initial));
    r.values[BatchID] = id;
    r.values[BatchStatus] = status;
    apply(r, values);
    r.solution = std::move(solution);
    exchange().requests.emplace(std::move(id), std::move(r));
}

void set_batch(std::string_view id, const BatchValues& values) {
    apply(controlled_request(id), values);
}

void set_batch_solution(std::string_view id, std::optional<std::string> solution) {
    controlled_request(id).solution = std::move(solution);
}

// Discarded requests are reported too, so a test can look at the counts after QRXdiscardbatch.
BatchInfo batch_info(std::string_view id) {
    const Request& r = controlled_request(id);
    BatchInfo info{{}, r.solution, r.discarded, r.handles, {}};
    for (size_t i = 0; i < r.values.size(); ++i) {
        info.values.emplace_back(batch_attributes()[i].name, copy_of(r.values[i]));
    }
    info.counts = {{"opened", r.opened},      {"aborted", r.aborted}, {"retried", r.retried},
                   {"discarded", r.discards}, {"updated", r.updated}, {"freed", r.freed}};
    return info;
}

int free_calls() {
    return exchange().free_calls;
}

int outstanding_texts() {
    return static_cast<int>(exchange().texts.size());
}

}  // namespace qrx::control

using namespace qrx;

extern "C" {

int QRXgetbatch(QRXenv* env, const char* batchid, QRXbatch** batchP) {
    Call call(__func__);
    call.text("batchid", batchid);
    return call.on_env(env, [&](QRXenv&) {
        if (!batchid) fail(QRX_ERROR_NULL_ARGUMENT, "No batch request ID given");
        require_out(batchP, "batch");
        *batchP = nullptr;
        Request* r = find_request(batchid);
        if (!r) fail(QRX_ERROR_JOB_REJECTED, "Unknown batch request " + quoted(batchid));
        if (r->discarded) {
            fail(QRX_ERROR_DATA_NOT_AVAILABLE,
                 "Batch request " + quoted(batchid) + " has been discarded");
        }
        // Each handle gets an environment of its own, which release_batch deletes with it. Both
        // objects stay in holders until nothing more can fail.
        Made<QRXenv> batch_env(std::make_unique<QRXenv>());
        batch_env->batch_owned = true;
        Made<QRXbatch> batch(
            std::make_unique<QRXbatch>(QRXbatch{batchid, batch_env.get(), copies_of(r->values)}));
        // Counted only once both objects exist, so a failed open does not show up in handles or
        // opened.
        ++r->handles;
        ++r->opened;
        batch_env.release();
        *batchP = batch.release();
    });
}

// There is no error code to return, so an injected fault and a dead handle both give null. The
// environment lives only as long as the batch handle.
QRXenv* QRXgetbatchenv(QRXbatch* batch) {
    Call call(__func__);
    if (call.fault() || !live(batch)) return nullptr;
    return batch->env;
}

// Packs two facts into one number: the type code, with the read-only bit added where it applies. A
// caller has to mask that bit out before comparing the type.
int QRXgetbatchattrflags(QRXbatch* batch, const char* attrname, int* flagsP) {
    Call call(__func__);
    call.text("attrname", attrname);
    return call.on_batch(batch, [&](QRXbatch&) {
        const BatchAttribute& a = batch_attributes()[batch_attribute(attrname)];
        require_out(flagsP, "flags");
        *flagsP = a.type | (a.readonly ? QRX_BATCHATTR_READONLY : 0);
    });
}

int QRXgetbatchintattr(QRXbatch* batch, const char* attrname, int* valueP) {
    Call call(__func__);
    call.text("attrname", attrname);
    return call.on_batch(batch, [&](QRXbatch& b) {
        int i = typed_batch_attribute(attrname, QRX_ATTRTYPE_INT);
        require_out(valueP, "value");
        *valueP = std::get<int>(b.cache[i]);
    });
}

// The text belongs to the handle's cache. An update or another successful action swaps the cache,
// and freeing the handle deletes it, so the pointer must not be used after either. A null text is
// returned as null.
int QRXgetbatchstrattr(QRXbatch* batch, const char* attrname, const char** valueP) {
    Call call(__func__);
    call.text("attrname", attrname);
    return call.on_batch(batch, [&](QRXbatch& b) {
        int i = typed_batch_attribute(attrname, QRX_ATTRTYPE_STRING);
        require_out(valueP, "value");
        const std::string* text = std::get_if<std::string>(&b.cache[i]);
        *valueP = text ? text->c_str() : nullptr;
    });
}

int QRXgetnumbatchattributes(QRXenv* env) {
    Call call(__func__);
    if (std::optional<int> code = call.fault()) return *code;
    return live(env) ? static_cast<int>(batch_attributes().size()) : 0;
}

int QRXgetbatchattrname(QRXenv* env, int index, const char** attrnameP) {
    Call call(__func__);
    call.integer("index", index);
    return call.on_env(env, [&](QRXenv&) {
        require_out(attrnameP, "name");
        // The list has six entries, so indices 0 to 5 are valid and 6 is refused.
        if (index < 0 || index >= static_cast<int>(batch_attributes().size())) {
            fail(QRX_ERROR_INDEX_OUT_OF_RANGE,
                 "No batch attribute number " + std::to_string(index));
        }
        *attrnameP = batch_attributes()[index].name;
    });
}

// Possible only before the request has ended, that is from created or submitted; a second abort is
// refused because the status is then aborted.
int QRXabortbatch(QRXbatch* batch) {
    Call call(__func__);
    return act(call, batch, [](Request& r) {
        require_status(r, QRX_BATCH_CREATED, QRX_BATCH_SUBMITTED, "aborted");
        status_of(r) = QRX_BATCH_ABORTED;
        ++r.aborted;
    });
}

// Puts a failed or aborted request back to submitted, from where it can be aborted again.
int QRXretrybatch(QRXbatch* batch) {
    Call call(__func__);
    return act(call, batch, [](Request& r) {
        require_status(r, QRX_BATCH_FAILED, QRX_BATCH_ABORTED, "retried");
        status_of(r) = QRX_BATCH_SUBMITTED;
        ++r.retried;
    });
}

// Works in whatever status the request has and drops its solution. Later actions on the handle are
// refused by request_of, yet its attributes can still be read from the cache and it still has to
// be freed.
int QRXdiscardbatch(QRXbatch* batch) {
    Call call(__func__);
    return act(call, batch, [](Request& r) {
        r.discarded = true;
        r.solution.reset();
        ++r.discards;
    });
}

// The action only counts the call; the refresh itself is the copy that act makes of the request's
// values.
int QRXupdatebatch(QRXbatch* batch) {
    Call call(__func__);
    return act(call, batch, [](Request& r) { ++r.updated; });
}

int QRXfreebatch(QRXbatch* batch) {
    Call call(__func__);
    // When this returns 0 the handle has been deleted, so batch may be written to afterwards only
    // if the code is non-zero and the handle is still live.
    int code = call.on_batch(batch, release_batch);
    // A handle whose free an injected fault refused is freed by the next reset, so that a
    // test of that failure leaves nothing behind.
    if (code && live(batch)) batch->free_refused = true;
    return code;
}

int QRXgetbatchjsonsolution(QRXbatch* batch, char** jsonsolP) {
    Call call(__func__);
    return call.on_batch(batch, [&](QRXbatch& b) {
        require_out(jsonsolP, "solution");
        *jsonsolP = nullptr;
        const std::string& solution = solution_of(b);
        // make_unique fills the array with zeros, so the extra byte is the terminator: a solution
        // of 5 characters takes 6 bytes, the last of them 0.
        auto text = std::make_unique<char[]>(solution.size() + 1);
        std::memcpy(text.get(), solution.data(), solution.size());
        // Registered while the unique_ptr still owns the text, so a failed insertion frees it.
        // QRXfree releases only texts found in this set.
        exchange().texts.insert(text.get());
        *jsonsolP = text.release();
    });
}

int QRXwritebatchjsonsolution(QRXbatch* batch, const char* filename) {
    Call call(__func__);
    call.text("filename", filename);
    return call.on_batch(batch, [&](QRXbatch& b) {
        if (!filename) fail(QRX_ERROR_NULL_ARGUMENT, "No file name given");
        const std::string& solution = solution_of(b);
        std::unique_ptr<FILE, CloseFile> file(std::fopen(filename, "wb"));
        // A file that could not be opened and a short write both count as not written. In the
        // second case the unique_ptr closes the file.
        bool written =
            file && std::fwrite(solution.data(), 1, solution.size(), file.get()) == solution.size();
        // Buffered data may reach the disk only on closing, so the result of fclose counts as part
        // of the write. release() gives up ownership first, which prevents a second close.
        if (!written || std::fclose(file.release()) != 0) {
            fail(QRX_ERROR_FILE_WRITE, "Unable to write file " + quoted(filename));
        }
    });
}

// Releases texts this library handed out; any other pointer is left alone.
void QRXfree(void* ptr) {
    Call(__func__).pointer("ptr", ptr);
    Exchange& e = exchange();
    ++e.free_calls;
    // erase returns 1 only for a text still registered, so a null pointer or a text already
    // released is counted as a call but not deleted.
    if (e.texts.erase(ptr)) delete[] static_cast<char*>(ptr);
}

}  // extern "C"
