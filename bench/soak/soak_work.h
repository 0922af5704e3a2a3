#pragma once
// One soak round's work, in three parts that run at once. Each checks what it gets and files
// problems in the context; none throws for a problem of the host.

#include "bench/soak/soak_context.h"

namespace velnor::bench {

// Shells (password and key) typed into, resized and closed both ways; a replaced and a cancelled
// connect; a wrong password and a refused port; a session through a jump host.
void shellWork(SoakContext& context, int round);

// Upload sources and download originals, made once before the first round.
void prepareFiles(SoakContext& context);
// On one session: commands, the SFTP file methods, uploads and downloads, some cancelled.
void fileWork(SoakContext& context, int round);

// The secure store, key generation, TCP sockets and the app information: no SSH.
void localWork(SoakContext& context, int round);

}  // namespace velnor::bench
