/*
 * Holds one process-wide table pointer, swapped atomically and null until one is installed.
 */
#include <atomic>

#include "vexplat/host.h"

namespace {
std::atomic<const HostEntry*> installedTable{nullptr};
}

extern "C" {
const HostEntry* HostFunctionTable() { return installedTable.load(); }
void HostInstallFunctionTable(const HostEntry* table) { installedTable.store(table); }
}
