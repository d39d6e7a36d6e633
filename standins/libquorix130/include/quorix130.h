/* C interface of the solver library, as the extension modules call it.
 *
 * Handles are opaque; every function returns 0 for success and a nonzero code otherwise,
 * unless its comment says different. Texts are NUL-terminated UTF-8; texts handed out stay
 * the library's (except QRXgetbatchjsonsolution's, released with QRXfree). */
#ifndef QUORIX130_H
#define QUORIX130_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QRXenv QRXenv;
typedef struct QRXmodel QRXmodel;
typedef struct QRXbatch QRXbatch;

/* Attribute type codes and object classes of QRXgetattrinfo. */
#define QRX_ATTRTYPE_CHAR 0
#define QRX_ATTRTYPE_INT 1
#define QRX_ATTRTYPE_DOUBLE 2
#define QRX_ATTRTYPE_STRING 3
#define QRX_ATTRCLASS_MODEL 0
#define QRX_ATTRCLASS_VAR 1
#define QRX_ATTRCLASS_CONSTR 2
#define QRX_ATTRCLASS_QCONSTR 4
#define QRX_ATTRCLASS_GENCONSTR 5

/* Bounds: doubles at or beyond QRX_INFINITY are infinite; QRX_UNDEFINED marks an unset value. */
#define QRX_INFINITY 1e100
#define QRX_UNDEFINED 1e101

/* Codes. */
#define QRX_ERROR_OUT_OF_MEMORY 10001
#define QRX_ERROR_NULL_ARGUMENT 10002
#define QRX_ERROR_INVALID_ARGUMENT 10003
#define QRX_ERROR_UNKNOWN_ATTRIBUTE 10004
#define QRX_ERROR_DATA_NOT_AVAILABLE 10005
#define QRX_ERROR_INDEX_OUT_OF_RANGE 10006
#define QRX_ERROR_NOT_SETTABLE 10008
#define QRX_ERROR_FILE_WRITE 10013
#define QRX_ERROR_OPTIMIZATION_IN_PROGRESS 10017
#define QRX_ERROR_NOT_IN_MODEL 20001
#define QRX_ERROR_JOB_REJECTED 10023

/* Status of a batch request (attribute BatchStatus). */
#define QRX_BATCH_CREATED 1
#define QRX_BATCH_SUBMITTED 2
#define QRX_BATCH_ABORTED 3
#define QRX_BATCH_FAILED 4
#define QRX_BATCH_COMPLETED 5

/* Batch attribute flags of QRXgetbatchattrflags. */
#define QRX_BATCHATTR_TYPEMASK 0x0f
#define QRX_BATCHATTR_READONLY 0x10

/* Error texts: the last error of an environment or a model; never null. */
const char* QRXgeterrormsg(QRXenv* env);
const char* QRXgetmerrormsg(QRXmodel* model);

/* Environments and models. */
int QRXloadenv(QRXenv** envp, const char* logfilename);
void QRXfreeenv(QRXenv* env);
int QRXnewmodel(QRXenv* env, QRXmodel** modelp, const char* name);
int QRXfreemodel(QRXmodel* model);
QRXenv* QRXgetenv(QRXmodel* model);
int QRXaddvar(QRXmodel* model, double obj, double lb, double ub, char vtype, const char* name);
int QRXaddconstr(QRXmodel* model, int numnz, const int* vind, const double* vval, char sense,
                 double rhs, const char* name);
/* Linear constraints in bulk: row i holds the entries cbeg[i] up to cbeg[i + 1] (the last row
 * up to numnz) of cind and cval, with sense[i] and rhs[i]. sense is read by count; constrnames
 * may be null (every name ""), and so may any one name. */
int QRXaddconstrs(QRXmodel* model, int numconstrs, int numnz, const int* cbeg, const int* cind,
                  const double* cval, const char* sense, const double* rhs,
                  const char** constrnames);
int QRXaddqconstr(QRXmodel* model, double rhs, char sense, const char* name);
int QRXaddgenconstr(QRXmodel* model, int type, const char* name);
int QRXdelvars(QRXmodel* model, int num, const int* ind);
int QRXdelconstrs(QRXmodel* model, int num, const int* ind);
int QRXdelqconstrs(QRXmodel* model, int num, const int* ind);
int QRXdelgenconstrs(QRXmodel* model, int num, const int* ind);
int QRXupdatemodel(QRXmodel* model);

/* Attributes. */
int QRXgetattrinfo(QRXmodel* model, const char* attrname, int* datatypeP, int* attrclassP,
                   int* settableP);
int QRXgetnumattributes(QRXmodel* model); /* the count, no code */
int QRXgetattrname(QRXmodel* model, int i, const char** attrnameP);
int QRXprefetchattr(QRXmodel* model, const char* attrname);

int QRXgetintattr(QRXmodel* model, const char* attrname, int* valueP);
int QRXgetdblattr(QRXmodel* model, const char* attrname, double* valueP);
int QRXgetstrattr(QRXmodel* model, const char* attrname, const char** valueP);
int QRXsetintattr(QRXmodel* model, const char* attrname, int value);
int QRXsetdblattr(QRXmodel* model, const char* attrname, double value);
int QRXsetstrattr(QRXmodel* model, const char* attrname, const char* value);

int QRXgetcharattrelement(QRXmodel* model, const char* attrname, int element, char* valueP);
int QRXgetintattrelement(QRXmodel* model, const char* attrname, int element, int* valueP);
int QRXgetdblattrelement(QRXmodel* model, const char* attrname, int element, double* valueP);
int QRXgetstrattrelement(QRXmodel* model, const char* attrname, int element, const char** valueP);
int QRXsetcharattrelement(QRXmodel* model, const char* attrname, int element, char value);
int QRXsetintattrelement(QRXmodel* model, const char* attrname, int element, int value);
int QRXsetdblattrelement(QRXmodel* model, const char* attrname, int element, double value);
int QRXsetstrattrelement(QRXmodel* model, const char* attrname, int element, const char* value);

int QRXgetcharattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                       char* values);
int QRXgetintattrlist(QRXmodel* model, const char* attrname, int len, const int* ind, int* values);
int QRXgetdblattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      double* values);
int QRXgetstrattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const char** values);
int QRXsetcharattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                       const char* values);
int QRXsetintattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const int* values);
int QRXsetdblattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const double* values);
int QRXsetstrattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const char* const* values);

/* Bulk loading. sense and vtype are read by count, never as NUL-terminated texts. */
int QRXXloadmodel(QRXenv* env, QRXmodel** modelP, const char* Pname, int numvars, int numconstrs,
                  int objsense, double objcon, const double* obj, const char* sense,
                  const double* rhs, const uint64_t* vbeg, const int* vlen, const int* vind,
                  const double* vval, const double* lb, const double* ub, const char* vtype,
                  const char** varnames, const char** constrnames);
int QRXaddqpterms(QRXmodel* model, int numqnz, const int* qrow, const int* qcol,
                  const double* qval);

/* Batch requests of the Job Exchange. */
int QRXgetbatch(QRXenv* env, const char* batchid, QRXbatch** batchP);
QRXenv* QRXgetbatchenv(QRXbatch* batch); /* no code; borrowed while the batch lives */
int QRXgetbatchattrflags(QRXbatch* batch, const char* attrname, int* flagsP);
int QRXgetbatchintattr(QRXbatch* batch, const char* attrname, int* valueP);
int QRXgetbatchstrattr(QRXbatch* batch, const char* attrname, const char** valueP);
int QRXgetnumbatchattributes(QRXenv* env); /* the count, no code */
int QRXgetbatchattrname(QRXenv* env, int index, const char** attrnameP);
int QRXabortbatch(QRXbatch* batch);
int QRXretrybatch(QRXbatch* batch);
int QRXdiscardbatch(QRXbatch* batch);
int QRXupdatebatch(QRXbatch* batch);
int QRXfreebatch(QRXbatch* batch);
int QRXgetbatchjsonsolution(QRXbatch* batch, char** jsonsolP);
int QRXwritebatchjsonsolution(QRXbatch* batch, const char* filename);
void QRXfree(void* ptr);

#ifdef __cplusplus
}
#endif

#endif
