// Replays the seed packs and every input kept in the given corpus folders through the
// salvage's fuzz checks, so inputs that once failed stay fixed.
#include "fuzz/corpus_replay.h"
#include "fuzz/salvage_harness.h"

int main(int argc, char** argv) {
    fuzzing::ReplayCorpus(argc, argv, &fuzzing::RunSalvageInput);
    return 0;
}
