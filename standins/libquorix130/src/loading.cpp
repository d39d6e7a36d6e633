// Bulk loading: a whole model from column-wise arrays, and quadratic objective terms.
#include "internal.hpp"

#include <cstdint>
#include <memory>

using namespace qrx;

namespace {

// Upper bound for where a column may end. Keeping every end below it means the sum vbeg[j] +
// vlen[j], which bounds the loops here and in QRXXloadmodel, cannot wrap around uint64_t.
constexpr uint64_t max_position = UINT64_C(1) << 63;

// Each column's entries, read only within the positions that its start and length give.
void check_columns(int numvars, int numconstrs, const uint64_t* vbeg, const int* vlen,
                   const int* vind, const double* vval) {
    for (int j = 0; j < numvars; ++j) {
        // The sign is tested first, because a negative length cast to uint64_t would become a huge
        // number. The length is subtracted from the bound, not added to the start, so the test
        // itself cannot overflow: with length 3, a start of 2^63 - 4 passes and 2^63 - 3 is
        // refused.
        if (vlen[j] < 0 || vbeg[j] >= max_position - static_cast<uint64_t>(vlen[j])) {
            fail(QRX_ERROR_INVALID_ARGUMENT, "Invalid extent of column " + std::to_string(j));
        }
        // Asked per column, so both arrays may be null as long as every column is empty.
        require_array(vlen[j], vind, "row indices");
        require_array(vlen[j], vval, "coefficients");
        for (uint64_t k = vbeg[j]; k < vbeg[j] + vlen[j]; ++k) {
            // The loader uses these values unchecked as indices into the model's rows.
            if (vind[k] < 0 || vind[k] >= numconstrs) {
                fail(QRX_ERROR_INDEX_OUT_OF_RANGE,
                     "Row index " + std::to_string(vind[k]) + " out of range");
            }
        }
    }
}

// Values of an optional per-element array; a null array leaves the initial values.
template <class T>
void put_all(ElementSet& set, AttrId id, const T* values, int count) {
    if (!values) return;
    // Entry i goes to position i without a bound check, so the set must already hold `count`
    // elements.
    for (int i = 0; i < count; ++i) set.put(builtin(id), i, values[i]);
}

// Single null names are skipped too: of "a", null, "c", positions 0 and 2 are written and 1 keeps
// its initial value.
void put_names(ElementSet& set, AttrId id, const char** names, int count) {
    if (!names) return;
    for (int i = 0; i < count; ++i) {
        if (names[i]) set.put(builtin(id), i, std::string(names[i]));
    }
}

}  // namespace

extern "C" {

int QRXXloadmodel(QRXenv* env, QRXmodel** modelP, const char* Pname, int numvars, int numconstrs,
                  int objsense, double objcon, const double* obj, const char* sense,
                  const double* rhs, const uint64_t* vbeg, const int* vlen, const int* vind,
                  const double* vval, const double* lb, const double* ub, const char* vtype,
                  const char** varnames, const char** constrnames) {
    // Recording precedes all checks, so refused calls are recorded too. Of the arrays, only sense
    // and vtype are recorded with their contents.
    Call call(__func__);
    call.text("Pname", Pname).integer("numvars", numvars).integer("numconstrs", numconstrs);
    call.integer("objsense", objsense).real("objcon", objcon).pointer("obj", obj);
    call.chars("sense", sense, numconstrs).pointer("rhs", rhs).pointer("vbeg", vbeg);
    call.pointer("vlen", vlen).pointer("vind", vind).pointer("vval", vval).pointer("lb", lb);
    call.pointer("ub", ub).chars("vtype", vtype, numvars).pointer("varnames", varnames);
    call.pointer("constrnames", constrnames);
    return call.on_env(env, [&](QRXenv& e) {
        require_out(modelP, "model");
        *modelP = nullptr;
        // These checks also refuse negative counts. Arrays missing here are either optional or,
        // like vind and vval, needed only once a column has entries.
        require_array(numvars, vbeg, "column starts");
        require_array(numvars, vlen, "column lengths");
        require_array(numconstrs, sense, "constraint senses");
        require_array(numconstrs, rhs, "right-hand sides");
        if (objsense != 1 && objsense != -1) {
            fail(QRX_ERROR_INVALID_ARGUMENT, "Invalid objective sense " + std::to_string(objsense));
        }
        for (int i = 0; i < numconstrs; ++i) check_sense(sense[i]);
        for (int j = 0; vtype && j < numvars; ++j) check_vtype(vtype[j]);
        check_columns(numvars, numconstrs, vbeg, vlen, vind, vval);

        auto m = std::make_unique<QRXmodel>();
        m->env = &e;
        m->values[ModelName] = std::string(Pname ? Pname : "");
        m->values[ModelSense] = objsense;
        m->values[ObjCon] = objcon;
        // Elements are added before their values, since put writes only to existing positions.
        for (int j = 0; j < numvars; ++j) m->vars.add();
        put_all(m->vars, Obj, obj, numvars);
        put_all(m->vars, LB, lb, numvars);
        put_all(m->vars, UB, ub, numvars);
        put_all(m->vars, VType, vtype, numvars);
        put_names(m->vars, VarName, varnames, numvars);
        for (int i = 0; i < numconstrs; ++i) m->constrs.add();
        put_all(m->constrs, RHS, rhs, numconstrs);
        put_all(m->constrs, Sense, sense, numconstrs);
        put_names(m->constrs, ConstrName, constrnames, numconstrs);
        m->rows.resize(numconstrs);
        // Turns columns into rows. With vbeg 0, 2, vlen 2, 1, vind 0, 1, 1 and vval 5, 6, 7, row 0
        // gets (0, 5) and row 1 gets (0, 6), (1, 7).
        for (int j = 0; j < numvars; ++j) {
            for (uint64_t k = vbeg[j]; k < vbeg[j] + vlen[j]; ++k) {
                m->rows[vind[k]].push_back({j, vval[k]});
            }
        }
        // No element is doomed, so all positions stay as the rows use them, and the new model
        // needs no update before its elements can be reached.
        m->vars.commit(m->vars.renumbering());
        m->constrs.commit(m->constrs.renumbering());
        // Enlisting may throw, so it happens while the unique_ptr still owns the model; the
        // release after it cannot fail.
        enlist(m.get());
        *modelP = m.release();
    });
}

// The terms wait for the next model update, like every other addition.
int QRXaddqpterms(QRXmodel* model, int numqnz, const int* qrow, const int* qcol,
                  const double* qval) {
    Call call(__func__);
    call.integer("numqnz", numqnz).ints("qrow", qrow, numqnz).ints("qcol", qcol, numqnz);
    call.pointer("qval", qval);
    return call.on_model(model, [&](QRXmodel& m) {
        require_array(numqnz, qrow, "row indices");
        require_array(numqnz, qcol, "column indices");
        require_array(numqnz, qval, "coefficients");
        // Counts pending variables too: with 2 committed and 1 pending, index 2 is valid.
        int numvars = m.vars.total();
        for (int k = 0; k < numqnz; ++k) {
            if (qrow[k] < 0 || qrow[k] >= numvars || qcol[k] < 0 || qcol[k] >= numvars) {
                fail(QRX_ERROR_INDEX_OUT_OF_RANGE,
                     "Variable index out of range in term " + std::to_string(k));
            }
        }
        // With all indices checked and the room reserved, the appends cannot fail halfway: a call
        // adds all its terms or none. Repeated pairs stay separate terms.
        room_for(m.pending_qterms, numqnz);
        for (int k = 0; k < numqnz; ++k) m.pending_qterms.push_back({qrow[k], qcol[k], qval[k]});
    });
}

}  // extern "C"
