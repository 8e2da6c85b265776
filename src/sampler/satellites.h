// Tallies of where small components are born and die, for bench/satellites.sh only (-DKORVELIN_SATELLITES).
#pragma once
#ifdef KORVELIN_SATELLITES
struct SamplerState;
// Labels before a step, compared after it.
void satelliteBefore(const SamplerState& s);
void satelliteAfter(const SamplerState& s, int step);
// A split-merge proposal: its kind (0 merge, 1 split, 2 and 3 the located
// merge and split), the smaller of its components'
// sizes (the split's component for a split), how it ended (0 rejected on the
// bound, 1 rejected, 2 accepted), its log ratio's parts.
void satelliteProposal(int kind, double smaller, int outcome, double target, double logProposal,
                       double selection);
void satellitePrint(const SamplerState& s);
#endif
