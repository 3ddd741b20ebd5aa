// The daemons' settings of the C library's allocator, and the return of freed memory after a
// burst of work.
//
//   int main() {
//     base::BoundMallocArenas();  // before any thread starts
//     ...
//   }
//   ... a settle, a failover, a metrics page served ...
//   base::ReturnFreedMemory();
#pragma once

namespace base {

// glibc gives threads arenas of their own, up to eight per core, and keeps what is freed in each:
// a monitor that served a settle of 300 volumes kept 22 MB of freed memory in 63 arenas, the
// manager at 4,000 volumes 43 MB in 64. The daemons' threads are many but mostly wait, so two
// arenas serve them; and blocks of 256 KiB or more (pages of a full read, a tool's output, a
// metrics page) go back to the system when freed instead of raising the threshold under which
// they stay in the heap. They hold for the process: call before any thread takes an arena.
void BoundMallocArenas();

// Gives the system back the free pages of every arena: the heap keeps freed blocks below its top,
// and a node that took 300 paths kept 21 MB of them, more than it held in use. Takes each arena's
// lock in turn; call after a burst of work, not per request.
void ReturnFreedMemory();

}  // namespace base
