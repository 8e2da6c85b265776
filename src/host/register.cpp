// The table of .Call routines, registered when R loads the package.
//
// Only what is listed here can be called: dynamic lookup is switched off, so
// R checks every call's argument count against the table's. Routines are
// still found by name, as in .Call("R_DPMmodel", ..., PACKAGE = "korvelin").
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

// Declared here as defined in entry.cpp, summaries.cpp, loglik.cpp, setup.cpp
// and testhooks.cpp.
#define SEXP6 SEXP, SEXP, SEXP, SEXP, SEXP, SEXP
#define SEXP42 SEXP6, SEXP6, SEXP6, SEXP6, SEXP6, SEXP6, SEXP6

extern "C" {
SEXP R_DPMmodel(SEXP42);
SEXP R_DPMmodelComponents(SEXP42);
SEXP R_DPMmodelJoint(SEXP42, SEXP);
SEXP R_korvelinRun(SEXP42, SEXP);
SEXP R_korvelinCrossSums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinColumnQuantiles(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinEffectSums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinLabelColumns(SEXP, SEXP, SEXP);
SEXP R_korvelinUnitSums(SEXP, SEXP, SEXP);
SEXP R_korvelinConstantColumns(SEXP);
SEXP R_korvelinMatchColumns(SEXP, SEXP);
SEXP R_korvelinConstantWithin(SEXP, SEXP, SEXP);
SEXP R_korvelinUnitCross(SEXP, SEXP, SEXP);
SEXP R_korvelinUnitProducts(SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinUnitFit(SEXP, SEXP, SEXP);
SEXP R_korvelinUnitResidual(SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinCentreScale(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinUnitApply(SEXP, SEXP);
SEXP R_korvelinSmallInverses(SEXP);
SEXP R_korvelinUnitInverses(SEXP, SEXP);
SEXP R_korvelinFewValues(SEXP, SEXP);
SEXP R_korvelinQrRank(SEXP, SEXP);
SEXP R_korvelinLeastSquares(SEXP, SEXP, SEXP);
SEXP R_korvelinDrawMeans(SEXP, SEXP, SEXP, SEXP6);
SEXP R_korvelinToolkit(SEXP, SEXP, SEXP, SEXP);
SEXP R_korvelinTestPolyaGamma(SEXP, SEXP, SEXP);
SEXP R_korvelinTestStep(SEXP42, SEXP, SEXP);
SEXP R_korvelinMarginalLoglik(SEXP6, SEXP6, SEXP6, SEXP6, SEXP);
SEXP R_korvelinPointwise(SEXP, SEXP, SEXP, SEXP);
}

#define ROUTINE(name, n) {#name, (DL_FUNC)&name, n}

// One line per routine: name and number of arguments.
static const R_CallMethodDef callRoutines[] = {
    ROUTINE(R_DPMmodel, 42),
    ROUTINE(R_DPMmodelComponents, 42),
    ROUTINE(R_DPMmodelJoint, 43),
    ROUTINE(R_korvelinRun, 43),
    ROUTINE(R_korvelinCrossSums, 6),
    ROUTINE(R_korvelinColumnQuantiles, 7),
    ROUTINE(R_korvelinEffectSums, 8),
    ROUTINE(R_korvelinLabelColumns, 3),
    ROUTINE(R_korvelinUnitSums, 3),
    ROUTINE(R_korvelinConstantColumns, 1),
    ROUTINE(R_korvelinMatchColumns, 2),
    ROUTINE(R_korvelinConstantWithin, 3),
    ROUTINE(R_korvelinUnitCross, 3),
    ROUTINE(R_korvelinUnitProducts, 4),
    ROUTINE(R_korvelinUnitFit, 3),
    ROUTINE(R_korvelinUnitResidual, 4),
    ROUTINE(R_korvelinCentreScale, 5),
    ROUTINE(R_korvelinUnitApply, 2),
    ROUTINE(R_korvelinSmallInverses, 1),
    ROUTINE(R_korvelinUnitInverses, 2),
    ROUTINE(R_korvelinFewValues, 2),
    ROUTINE(R_korvelinQrRank, 2),
    ROUTINE(R_korvelinLeastSquares, 3),
    ROUTINE(R_korvelinDrawMeans, 9),
    ROUTINE(R_korvelinToolkit, 4),
    ROUTINE(R_korvelinTestPolyaGamma, 3),
    ROUTINE(R_korvelinTestStep, 44),
    ROUTINE(R_korvelinMarginalLoglik, 25),
    ROUTINE(R_korvelinPointwise, 4),
    {NULL, NULL, 0}};

extern "C" void R_init_korvelin(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callRoutines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
