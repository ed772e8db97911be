/* Observers: publish and subscribe between the plugins and applications of
 * one process.
 *
 * An observer registers a callback under a name; anyone may broadcast to a
 * name, and every observer of that name is called at once, in the order of
 * registration, on the broadcasting thread. Broadcasts to one name are
 * delivered one at a time; broadcasts to different names run in parallel.
 *
 * A broadcast whose arg3 is null is a request for an update: while one is
 * being delivered for a name, a further one for the same name is dropped
 * (the broadcast still returns 1). A callback may broadcast, register and
 * unregister, also under its own name and for itself; an observer
 * unregistered during a delivery is not called again by it, and one
 * registered during a delivery is first called by the next broadcast.
 *
 * Table (layout rule in kyxQueryInterface.h): KYXService_ObserverInterface
 * V1 (3 slots), GUID IID_KYXService_ObserverInterface_V1.
 */
#ifndef KYX_OBSERVER_INTERFACE_H_
#define KYX_OBSERVER_INTERFACE_H_

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* An observer's callback, on the broadcasting thread: (user data given at
 * registration, the token of the broadcasting thread's channel or
 * "Unknown" when that thread is no channel's dispatcher (valid for the
 * call only), arg2 and arg3 of the broadcast unchanged). Its result is not
 * used. */
typedef KYX_BOOL (*KYX_ObserverCallback)(void* userData, const char* token, void* arg2, void* arg3);

typedef struct KYXService_ObserverInterface_V1 {
  uint32_t version; /* 1 */
  /* The new observer's id (never 0 or 1, unique in the process), or 0 when
   * memory ran out or name or callback is null. */
  int32_t (*KYX_RegisterObserver)(const char* name, void* userData, KYX_ObserverCallback callback);
  /* Always 1, also for an id that no observer has. */
  KYX_BOOL (*KYX_UnregisterObserver)(int32_t id);
  /* 0 when the name has no observers or the caller's token could not be
   * taken; 1 otherwise, also when a request for an update was dropped. */
  KYX_BOOL (*KYX_Broadcast)(const char* name, void* arg2, void* arg3);
} KYXService_ObserverInterface_V1, KYXService_ObserverInterface;

KYX_STATIC_ASSERT(sizeof(KYXService_ObserverInterface_V1) == 32,
                  "the observer table is 8 + 3 x 8 bytes");

KYX_END_C_DECLS

#endif /* KYX_OBSERVER_INTERFACE_H_ */
