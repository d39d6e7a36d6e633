// Variables and constraints: element storage, additions and removals that wait for the model
// update, and the update itself.
#include "internal.hpp"

#include <algorithm>

namespace qrx {
namespace {

// Builds a column for elements that already exist, as if it had been there from the start. For LB
// in a set of 3 elements it gets three cells of 0.0. The starting value and state are kept in the
// column for the elements that add() appends later.
template <class T>
AnyColumn filled_column(const Attribute& a, int size) {
    Column<T> c;
    Cell<T> initial = initial_cell<T>(a);
    // Without a starting value c.initial keeps the default of T; it merely fills the place, and
    // the state tells readers to ignore it.
    if (initial.value) c.initial = *initial.value;
    c.initial_state = initial.state;
    c.data.assign(size, c.initial);
    c.state.assign(size, c.initial_state);
    return c;
}

// The state is tested first because cell.value may be empty unless the state is set.
template <class T>
Value value_of(Cell<T> cell) {
    if (cell.state == State::unset) return Unset{};
    if (cell.state == State::null_text) return NullText{};
    return *cell.value;
}

// The value must hold exactly T: an int given to a double column counts as no value and leaves the
// cell unset. Clearing a cell changes the state alone and leaves old data in place, so a reader
// must look at the state before the data.
template <class T>
void store(Column<T>& c, int position, const Value& value) {
    if (const T* v = std::get_if<T>(&value)) {
        c.data[position] = *v;
        c.state[position] = State::set;
    } else {
        c.state[position] =
            std::holds_alternative<NullText>(value) ? State::null_text : State::unset;
    }
}

// Moves each term to its variable's new position and drops those of removed variables.
void remap(std::vector<Term>& terms, const std::vector<int>& new_col) noexcept {
    // new_col holds -1 for a removed variable. With variable 1 of 0, 1, 2 removed it is {0, -1,
    // 1}: a term on column 2 moves to column 1, and one on column 1 is dropped. The list must
    // cover the numbering the terms still use, so a second pass over the same terms would spoil
    // them.
    for (Term& t : terms) t.col = new_col[t.col];
    std::erase_if(terms, [](const Term& t) { return t.col < 0; });
}

// Both row and col are variable positions here, so losing either variable drops the term.
void remap(std::vector<QTerm>& terms, const std::vector<int>& new_col) noexcept {
    for (QTerm& t : terms) {
        t.row = new_col[t.row];
        t.col = new_col[t.col];
    }
    std::erase_if(terms, [](const QTerm& t) { return t.row < 0 || t.col < 0; });
}

}  // namespace

std::vector<Value> copies_of(const std::vector<Value>& values) {
    std::vector<Value> copies;
    copies.reserve(values.size());
    for (const Value& value : values) copies.push_back(copy_of(value));
    return copies;
}

int ElementSet::doomed_count() const {
    return static_cast<int>(std::count(doomed_.begin(), doomed_.end(), true));
}

// Appends a cell to each existing column, so that columns and doomed_ keep the length total_. Call
// make_room first: a failed push_back half-way would leave columns of unequal length. committed_
// stays as it is, which makes the new element pending. The result is its position, the old total.
int ElementSet::add() {
    for (auto& [id, column] : columns_) {
        std::visit(
            [](auto& c) {
                c.data.push_back(c.initial);
                c.state.push_back(c.initial_state);
            },
            column);
    }
    doomed_.push_back(false);
    return total_++;
}

// The columns about to be written are created first, so that the loop below makes room in them too
// and the later put calls find them present. Columns that are not in the list need room as well,
// because add() extends them all.
void ElementSet::make_room(std::initializer_list<AttrId> written, int count) {
    for (AttrId id : written) column(builtin(id));
    for (auto& [id, column] : columns_) {
        std::visit(
            [&](auto& c) {
                room_for(c.data, count);
                room_for(c.state, count);
            },
            column);
    }
    room_for(doomed_, count);
}

// Survivors are numbered in their old order and doomed elements get -1: of four elements with the
// second doomed, the result is {0, -1, 1, 2}. Pending elements are included. The set itself is not
// changed, so a caller can prepare this for several sets before committing any.
std::vector<int> ElementSet::renumbering() const {
    std::vector<int> new_position(total_);
    int next = 0;
    for (int i = 0; i < total_; ++i) new_position[i] = doomed_[i] ? -1 : next++;
    return new_position;
}

// new_position must come from renumbering() on this same set, with no add or doom in between.
void ElementSet::commit(const std::vector<int>& new_position) noexcept {
    // Worked out before the marks are wiped: 4 elements with 1 doomed leave 3.
    int next = total_ - doomed_count();
    for (auto& [id, column] : columns_) {
        std::visit(
            [&](auto& c) {
                compact(c.data, new_position);
                compact(c.state, new_position);
            },
            column);
    }
    committed_ = total_ = next;
    // next is at most the old length, so this assign needs no new memory and noexcept holds.
    doomed_.assign(next, false);
}

// Columns are made on first use and filled up to total_, pending elements included, so an
// attribute nobody touches takes no space. A first use can therefore allocate and fail.
AnyColumn& ElementSet::column(const Attribute& a) {
    auto it = columns_.find(a.id);
    if (it != columns_.end()) return it->second;
    switch (a.type) {
        case QRX_ATTRTYPE_CHAR:
            return columns_.emplace(a.id, filled_column<char>(a, total_)).first->second;
        case QRX_ATTRTYPE_INT:
            return columns_.emplace(a.id, filled_column<int>(a, total_)).first->second;
        case QRX_ATTRTYPE_DOUBLE:
            return columns_.emplace(a.id, filled_column<double>(a, total_)).first->second;
        default:
            return columns_.emplace(a.id, filled_column<std::string>(a, total_)).first->second;
    }
}

// The type is known only at run time: the switch picks the typed get, and value_of turns the cell
// back into a Value.
Value ElementSet::value(const Attribute& a, int position) const {
    switch (a.type) {
        case QRX_ATTRTYPE_CHAR:
            return value_of(get<char>(a, position));
        case QRX_ATTRTYPE_INT:
            return value_of(get<int>(a, position));
        case QRX_ATTRTYPE_DOUBLE:
            return value_of(get<double>(a, position));
        default:
            return value_of(get<std::string>(a, position));
    }
}

void ElementSet::put_value(const Attribute& a, int position, const Value& value) {
    // column(a) creates a missing column, so even writing a single cell can allocate.
    std::visit([&](auto& c) { store(c, position, value); }, column(a));
}

}  // namespace qrx

namespace qrx::control {

// Pending rows are refused, even though m.rows already holds them. Columns are given as stored: a
// column listed twice when the row was added comes back as two terms, and removed variables still
// appear until the update.
std::vector<std::pair<int, double>> constr_terms(QRXmodel* model, int row) {
    QRXmodel& m = controlled(model);
    if (row < 0 || row >= m.constrs.committed()) throw ControlError("no constraint at that row");
    std::vector<std::pair<int, double>> terms;
    for (const Term& t : m.rows[row]) terms.emplace_back(t.col, t.val);
    return terms;
}

std::vector<QTerm> qp_terms(QRXmodel* model) {
    std::vector<QTerm> terms;
    // The control interface has its own QTerm, hence the copy field by field. Terms still in
    // pending_qterms are left out.
    for (const qrx::QTerm& t : controlled(model).qterms) terms.push_back({t.row, t.col, t.val});
    return terms;
}

// Additions and removals are counted apart and do not cancel: two variables added and one removed
// give vars 2 and removed_vars 1. QRXupdatemodel brings the counts back to zero.
std::vector<std::pair<std::string, int>> pending(QRXmodel* model) {
    const QRXmodel& m = controlled(model);
    return {
        {"vars", m.vars.pending_count()},
        {"constrs", m.constrs.pending_count()},
        {"qconstrs", m.qconstrs.pending_count()},
        {"genconstrs", m.genconstrs.pending_count()},
        {"qpterms", static_cast<int>(m.pending_qterms.size())},
        {"removed_vars", m.vars.doomed_count()},
        {"removed_constrs", m.constrs.doomed_count()},
        {"removed_qconstrs", m.qconstrs.doomed_count()},
        {"removed_genconstrs", m.genconstrs.doomed_count()},
    };
}

}  // namespace qrx::control

using namespace qrx;

namespace {

// Building a std::string from a null pointer is undefined, so a missing name becomes an empty one.
std::string element_name(const char* name) {
    return name ? name : "";
}

// Pending variables may be named by the position they will take.
void check_columns(const QRXmodel& m, int numnz, const int* ind) {
    // With 3 committed and 2 pending variables, indices 0 to 4 pass. A variable marked for removal
    // passes too; the update then drops its term.
    for (int k = 0; k < numnz; ++k) {
        if (ind[k] < 0 || ind[k] >= m.vars.total()) {
            fail(QRX_ERROR_INDEX_OUT_OF_RANGE,
                 "Variable index " + std::to_string(ind[k]) + " out of range");
        }
    }
}

// A row to add, made in full before the model changes.
struct Row {
    std::vector<Term> terms;
    char sense;
    double rhs;
    std::string name;
};

// Room is made first: the additions cannot fail half-way.
void add_rows(QRXmodel& m, std::vector<Row>& rows) {
    m.constrs.make_room({RHS, Sense, ConstrName}, static_cast<int>(rows.size()));
    room_for(m.rows, rows.size());
    // m.rows and m.constrs grow together, so that position i means the same constraint in both.
    // From here on the terms and names are moved, not copied.
    for (Row& row : rows) {
        int i = m.constrs.add();
        m.rows.push_back(std::move(row.terms));
        m.constrs.put(builtin(RHS), i, row.rhs);
        m.constrs.put(builtin(Sense), i, row.sense);
        m.constrs.put(builtin(ConstrName), i, std::move(row.name));
    }
}

// Removal is just a mark; positions stay valid until QRXupdatemodel. The arguments are recorded
// before the model is looked at, so a refused call leaves its record too.
int remove_elements(Call& call, QRXmodel* model, int objclass, int num, const int* ind) {
    call.integer("num", num).ints("ind", ind, num);
    return call.on_model(model, [&](QRXmodel& m) {
        require_array(num, ind, "indices");
        ElementSet& set = elements_of(m, objclass);
        // Checking the whole list before marking anything keeps a refused call without effect:
        // with 5 committed elements, {1, 7} fails on 7 and leaves 1 unmarked. Pending elements
        // cannot be removed, as the limit is committed().
        for (int i = 0; i < num; ++i) {
            if (ind[i] < 0 || ind[i] >= set.committed()) {
                fail(QRX_ERROR_INDEX_OUT_OF_RANGE,
                     "Index " + std::to_string(ind[i]) + " out of range for removal");
            }
        }
        for (int i = 0; i < num; ++i) set.doom(ind[i]);
    });
}

}  // namespace

extern "C" {

int QRXaddvar(QRXmodel* model, double obj, double lb, double ub, char vtype, const char* name) {
    Call call(__func__);
    call.real("obj", obj).real("lb", lb).real("ub", ub).chars("vtype", &vtype, 1);
    call.text("name", name);
    return call.on_model(model, [&](QRXmodel& m) {
        check_vtype(vtype);
        // The name is copied before the set grows, since the copy can run out of memory.
        std::string varname = element_name(name);
        m.vars.make_room({Obj, LB, UB, VType, VarName}, 1);
        int j = m.vars.add();
        m.vars.put(builtin(Obj), j, obj);
        m.vars.put(builtin(LB), j, lb);
        m.vars.put(builtin(UB), j, ub);
        m.vars.put(builtin(VType), j, vtype);
        m.vars.put(builtin(VarName), j, std::move(varname));
    });
}

int QRXaddconstr(QRXmodel* model, int numnz, const int* vind, const double* vval, char sense,
                 double rhs, const char* name) {
    Call call(__func__);
    call.integer("numnz", numnz).ints("vind", vind, numnz).pointer("vval", vval);
    call.chars("sense", &sense, 1).real("rhs", rhs).text("name", name);
    return call.on_model(model, [&](QRXmodel& m) {
        require_array(numnz, vind, "column indices");
        require_array(numnz, vval, "coefficients");
        check_sense(sense);
        check_columns(m, numnz, vind);
        // A single row goes through the same add_rows as a batch. Repeated columns are kept as
        // separate terms.
        std::vector<Row> rows(1);
        for (int k = 0; k < numnz; ++k) rows[0].terms.push_back({vind[k], vval[k]});
        rows[0].sense = sense;
        rows[0].rhs = rhs;
        rows[0].name = element_name(name);
        add_rows(m, rows);
    });
}

int QRXaddconstrs(QRXmodel* model, int numconstrs, int numnz, const int* cbeg, const int* cind,
                  const double* cval, const char* sense, const double* rhs,
                  const char** constrnames) {
    Call call(__func__);
    call.integer("numconstrs", numconstrs).integer("numnz", numnz);
    call.ints("cbeg", cbeg, numconstrs).ints("cind", cind, numnz).pointer("cval", cval);
    call.chars("sense", sense, numconstrs).pointer("rhs", rhs);
    call.pointer("constrnames", constrnames);
    return call.on_model(model, [&](QRXmodel& m) {
        require_array(numconstrs, cbeg, "row starts");
        require_array(numconstrs, sense, "constraint senses");
        require_array(numconstrs, rhs, "right-hand sides");
        require_array(numnz, cind, "column indices");
        require_array(numnz, cval, "coefficients");
        // A row ends where the next begins, and the last one ends at numnz. With 3 rows, numnz 5
        // and cbeg {0, 2, 2}, row 0 takes entries 0 and 1, row 1 is empty and row 2 takes entries
        // 2 to 4.
        auto end_of = [&](int i) { return i + 1 < numconstrs ? cbeg[i + 1] : numnz; };
        for (int i = 0; i < numconstrs; ++i) {
            // These tests keep the index k below within 0 to numnz - 1 and the length given to
            // reserve from being negative, which would turn into a huge size.
            if (cbeg[i] < 0 || cbeg[i] > end_of(i) || end_of(i) > numnz) {
                fail(QRX_ERROR_INVALID_ARGUMENT, "Invalid extent of row " + std::to_string(i));
            }
            check_sense(sense[i]);
        }
        check_columns(m, numnz, cind);
        std::vector<Row> rows(numconstrs);
        for (int i = 0; i < numconstrs; ++i) {
            Row& row = rows[i];
            row.terms.reserve(end_of(i) - cbeg[i]);
            for (int k = cbeg[i]; k < end_of(i); ++k) row.terms.push_back({cind[k], cval[k]});
            row.sense = sense[i];
            row.rhs = rhs[i];
            // Both the name array and single names in it may be null.
            row.name = element_name(constrnames ? constrnames[i] : nullptr);
        }
        add_rows(m, rows);
    });
}

int QRXaddqconstr(QRXmodel* model, double rhs, char sense, const char* name) {
    Call call(__func__);
    call.real("rhs", rhs).chars("sense", &sense, 1).text("name", name);
    return call.on_model(model, [&](QRXmodel& m) {
        check_sense(sense);
        std::string qcname = element_name(name);
        m.qconstrs.make_room({QCRHS, QCSense, QCName}, 1);
        int i = m.qconstrs.add();
        m.qconstrs.put(builtin(QCRHS), i, rhs);
        m.qconstrs.put(builtin(QCSense), i, sense);
        m.qconstrs.put(builtin(QCName), i, std::move(qcname));
    });
}

int QRXaddgenconstr(QRXmodel* model, int type, const char* name) {
    Call call(__func__);
    call.integer("type", type).text("name", name);
    return call.on_model(model, [&](QRXmodel& m) {
        // Negative types are refused; there is no upper limit here.
        if (type < 0) fail(QRX_ERROR_INVALID_ARGUMENT, "Invalid general constraint type");
        std::string genname = element_name(name);
        m.genconstrs.make_room({GenConstrType, GenConstrName}, 1);
        int i = m.genconstrs.add();
        m.genconstrs.put(builtin(GenConstrType), i, type);
        m.genconstrs.put(builtin(GenConstrName), i, std::move(genname));
    });
}

int QRXdelvars(QRXmodel* model, int num, const int* ind) {
    // Call is made here and not in remove_elements, so that __func__ gives the name listed in
    // function_table.
    Call call(__func__);
    return remove_elements(call, model, QRX_ATTRCLASS_VAR, num, ind);
}

int QRXdelconstrs(QRXmodel* model, int num, const int* ind) {
    Call call(__func__);
    return remove_elements(call, model, QRX_ATTRCLASS_CONSTR, num, ind);
}

int QRXdelqconstrs(QRXmodel* model, int num, const int* ind) {
    Call call(__func__);
    return remove_elements(call, model, QRX_ATTRCLASS_QCONSTR, num, ind);
}

int QRXdelgenconstrs(QRXmodel* model, int num, const int* ind) {
    Call call(__func__);
    return remove_elements(call, model, QRX_ATTRCLASS_GENCONSTR, num, ind);
}

// Turns pending additions into committed elements, takes out the marked ones and renumbers what
// refers to them. Positions the caller kept from before may then mean other elements.
int QRXupdatemodel(QRXmodel* model) {
    Call call(__func__);
    return call.on_model(model, [&](QRXmodel& m) {
        // What allocates comes first: the update cannot fail half-way.
        std::vector<int> new_col = m.vars.renumbering();
        std::vector<int> new_row = m.constrs.renumbering();
        std::vector<int> new_qconstr = m.qconstrs.renumbering();
        std::vector<int> new_genconstr = m.genconstrs.renumbering();
        // Room for the waiting terms is made now, so the insert further down has nothing to
        // allocate.
        room_for(m.qterms, m.pending_qterms.size());
        m.vars.commit(new_col);
        compact(m.rows, new_row);
        m.constrs.commit(new_row);
        m.qconstrs.commit(new_qconstr);
        m.genconstrs.commit(new_genconstr);
        // Rows still name variables by old position, so they are renumbered once, after the
        // removed rows are gone.
        for (std::vector<Term>& row : m.rows) remap(row, new_col);
        m.qterms.insert(m.qterms.end(), m.pending_qterms.begin(), m.pending_qterms.end());
        m.pending_qterms.clear();
        // Waiting terms use the old positions too, so they join the list before this single pass.
        // With variable 1 of three removed, (0, 2) becomes (0, 1) and (1, 2) disappears.
        remap(m.qterms, new_col);
    });
}

}  // extern "C"
