/*
 * Implements the srw calls on the system's slim reader/writer lock by treating the pointer-sized
 * Lock::state as the SRWLOCK itself; a Lock whose state is zero is already a free lock, so no
 * initialisation call is needed.
 */
#include <windows.h>

#include "platform/thread_annotations.h"

namespace velk::srw {
namespace {
static_assert(sizeof(SRWLOCK) == sizeof(Lock) && alignof(SRWLOCK) <= alignof(Lock), "an SRWLOCK fits a Lock");
PSRWLOCK native(Lock& l) { return reinterpret_cast<PSRWLOCK>(&l.state); }
}  // namespace

void LockExclusive(Lock& l) { AcquireSRWLockExclusive(native(l)); }
void UnlockExclusive(Lock& l) { ReleaseSRWLockExclusive(native(l)); }
bool TryLockExclusive(Lock& l) { return TryAcquireSRWLockExclusive(native(l)) != 0; }
void LockShared(Lock& l) { AcquireSRWLockShared(native(l)); }
void UnlockShared(Lock& l) { ReleaseSRWLockShared(native(l)); }
bool TryLockShared(Lock& l) { return TryAcquireSRWLockShared(native(l)) != 0; }

}  // namespace velk::srw
