// The phases of a repair run, in the order the pipeline runs them. Each takes the pack, the
// run's working state and the progress channel; each says in its own header what it checks,
// what it records for later phases and what it frees.
#pragma once

#include "repair/chunk_scan.h"
#include "repair/compact_fast.h"
#include "repair/compact_full.h"
#include "repair/content_hashes.h"
#include "repair/content_scan.h"
#include "repair/free_chain_check.h"
#include "repair/free_orphans.h"
#include "repair/merge_free_chunks.h"
