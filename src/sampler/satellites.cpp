// Tallies of where small components are born and die, for bench/satellites.sh only (-DKORVELIN_SATELLITES).
#ifdef KORVELIN_SATELLITES
#include "sampler/satellites.h"
#include "sampler/state.h"
#include <R.h>
#include <cmath>
#include <vector>

namespace {
// Counts by step and size bin how components appear, vanish and lose units, and prints the counts
// as rates. satelliteBefore() stores the labels and component sizes that satelliteAfter() compares
// with, so the two must bracket one step with n and K unchanged. satelliteProposal() fills
// separate tables as moves are proposed. satellitePrint() reports and then zeroes the tallies. All
// of them are shared by the whole file without a lock, so calls must not overlap.
const int kSteps = 4;  // allocation, collapsed labels, split-merge, new move
const char* const stepNames[kSteps] = {"allocation", "collapsed", "splitMerge", "satellites"};
const int kBins = 7;
const char* const binNames[kBins] = {"1", "2-5", "6-20", "21-50", "51-200", "201-1000", ">1000"};
// Upper bounds are inclusive: 5 falls in bin 1 ("2-5"), 6 in bin 2, and 1001 passes every bound
// into the last bin.
int binOf(double size) {
  const double top[kBins - 1] = {1, 5, 20, 50, 200, 1000};
  for (int b = 0; b < kBins - 1; b++)
    if (size <= top[b]) return b;
  return kBins - 1;
}
// `before` holds one label per unit, but `after` holds one count per component: it pairs with
// beforeCounts.
std::vector<double> before, beforeCounts, after;
double births[kSteps][kBins], deaths[kSteps][kBins];
// Units that change label, by the size of the component they leave.
double leaves[kSteps][kBins];
// Components present, by size, summed over iterations (after the moves).
double present[kBins];
double iterations = 0.0;
// Proposals by kind (0 merge, 1 split; 2, 3 the located ones), size bin of
// the smaller, outcome.
const int kKinds = 4;
const char* const kindNames[kKinds] = {"merge", "split", "located merge", "located split"};
double proposals[kKinds][kBins][3];
double sumTarget[kKinds][kBins], sumProposal[kKinds][kBins], sumSelection[kKinds][kBins],
    nLate[kKinds][kBins];
}  // namespace

void satelliteBefore(const SamplerState& s) {
  const double* lab = s.labels.Store();
  before.assign(lab, lab + s.n);
  beforeCounts.assign(s.K, 0.0);
  for (int u = 0; u < s.n; u++) beforeCounts[(int)lab[u] - 1] += 1.0;
}

void satelliteAfter(const SamplerState& s, int step) {
  const double* lab = s.labels.Store();
  after.assign(s.K, 0.0);
  for (int u = 0; u < s.n; u++) {
    after[(int)lab[u] - 1] += 1.0;
    // Binned by the size before the step, so that all units leaving one component land in the same
    // bin whatever their order.
    if (lab[u] != before[u]) leaves[step][binOf(beforeCounts[(int)before[u] - 1])] += 1.0;
  }
  for (int k = 0; k < s.K; k++) {
    // A birth is binned by its size after the step, a death by its size before: a component going
    // from 0 to 3 units is a birth in "2-5".
    if (beforeCounts[k] == 0.0 && after[k] > 0.0) births[step][binOf(after[k])] += 1.0;
    if (beforeCounts[k] > 0.0 && after[k] == 0.0) deaths[step][binOf(beforeCounts[k])] += 1.0;
  }
  // One step alone advances the divisor of the rates; counting at every step would make it several
  // times too large.
  if (step == 2) {
    iterations += 1.0;
    for (int k = 0; k < s.K; k++)
      if (after[k] > 0.0) present[binOf(after[k])] += 1.0;
  }
}

void satelliteProposal(int kind, double smaller, int outcome, double target, double logProposal,
                       double selection) {
  const int b = binOf(smaller), t = kind;
  proposals[t][b][outcome] += 1.0;
  // A proposal stopped at the bound adds to no sum, so the means divide by nLate and not by all
  // proposals.
  if (outcome > 0) {
    nLate[t][b] += 1.0;
    sumTarget[t][b] += target;
    sumProposal[t][b] += logProposal;
    sumSelection[t][b] += selection;
  }
}

void satellitePrint(const SamplerState&) {
  Rprintf("satellites: %.0f iterations\n", iterations);
  Rprintf("size | mean present | births per 1000 it. (alloc, collapsed, splitMerge, satellites) | deaths per 1000 it. | label changes leaving per it. (alloc, collapsed, splitMerge, satellites)\n");
  for (int b = 0; b < kBins; b++) {
    Rprintf("%s | %.3f |", binNames[b], present[b] / iterations);
    for (int k = 0; k < kSteps; k++) Rprintf(" %.2f", 1000.0 * births[k][b] / iterations);
    Rprintf(" |");
    for (int k = 0; k < kSteps; k++) Rprintf(" %.2f", 1000.0 * deaths[k][b] / iterations);
    Rprintf(" |");
    for (int k = 0; k < kSteps; k++) Rprintf(" %.2f", leaves[k][b] / iterations);
    Rprintf("\n");
  }
  for (int t = 0; t < kKinds; t++) {
    Rprintf("%s proposals by the smaller size: per 1000 it. (bound-rejected, rejected, accepted); mean over those past the bound: log target ratio, log reverse/forward proposal (located: the labels' log probability given theta), log selection ratio (located: the partner's log probability)\n",
            kindNames[t]);
    for (int b = 0; b < kBins; b++) {
      const double* p = proposals[t][b];
      if (p[0] + p[1] + p[2] == 0.0) continue;
      const double nl = nLate[t][b];
      Rprintf("%s | %.2f %.2f %.2f | %.1f %.1f %.2f\n", binNames[b], 1000.0 * p[0] / iterations,
              1000.0 * p[1] / iterations, 1000.0 * p[2] / iterations,
              nl > 0 ? sumTarget[t][b] / nl : NAN, nl > 0 ? sumProposal[t][b] / nl : NAN,
              nl > 0 ? sumSelection[t][b] / nl : NAN);
    }
  }
  // The arrays outlive a run, so without this a second run in the same session would add to the
  // first one's tallies.
  for (int k = 0; k < kSteps; k++)
    for (int b = 0; b < kBins; b++) births[k][b] = deaths[k][b] = leaves[k][b] = 0.0;
  for (int b = 0; b < kBins; b++) present[b] = 0.0;
  for (int t = 0; t < kKinds; t++)
    for (int b = 0; b < kBins; b++) {
      proposals[t][b][0] = proposals[t][b][1] = proposals[t][b][2] = 0.0;
      sumTarget[t][b] = sumProposal[t][b] = sumSelection[t][b] = nLate[t][b] = 0.0;
    }
  iterations = 0.0;
}
#endif
