// Observers: the in-process publish-and-subscribe registry behind
// KYXService_ObserverInterface_V1 (kyxObserverInterface.h states the callers'
// contract).
//
// Locks: the registry lock guards the names and the id index and is never
// held while waiting for a name's mutex or while calling out; a name's mutex
// (recursive) is held while its observers are called, so a callback may
// re-enter on its own thread. A name's record is kept alive by reference
// while anyone works on it, and observers removed during a delivery are only
// marked and then erased when the outermost delivery of that name ends.
#ifndef KYX_SERVICE_OBSERVERS_H_
#define KYX_SERVICE_OBSERVERS_H_

#include <cstdint>

#include "kyxObserverInterface.h"
#include "kyxServiceBase.h"

namespace kyx {

// The three functions of the table. Any thread.
int32_t KYX_RegisterObserver(const char* name, void* userData, KYX_ObserverCallback callback);
KYX_BOOL KYX_UnregisterObserver(int32_t id);
KYX_BOOL KYX_Broadcast(const char* name, void* arg2, void* arg3);

// The observer part of the query chain: fills `table` with version 1 and the
// three slots (whatever version was asked) for the observer GUID and returns
// true; false, leaving `table` untouched, for any other GUID or null.
bool KYXService_ObserverQueryInterface(const GUID* interfaceId, void* table);

}  // namespace kyx

#endif  // KYX_SERVICE_OBSERVERS_H_
