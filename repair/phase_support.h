// Small services every phase shares: the line end that closes an unfinished status line
// before a fatal error, and the fatal error itself.
#pragma once

// Writes a line end to standard output and flushes it.
void EndConsoleLine();

// EndConsoleLine, then throws File::CorruptPackFile.
[[noreturn]] void FailCorruptPack();
