/* A plain-C host and sink of the in-process relays, using only the exports
 * and the query interface of libkyxService.so (loaded with dlopen): each
 * client-interface plugin is started as a host starts it, a sink registers
 * through the plugin's table, the host's send reaches the sink and the
 * sink's call reaches the host; observers are registered and broadcast to.
 *
 *   relay_c_host <path of libkyxService.so>
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kyxService.h"

static int failures;

/* A failed check prints its source text and counts, but execution goes on, so one run can report
   several failures. Where going on would crash, main tests the count itself. */
#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* ---- the host ---- */
struct HostState {
  /* Raised by HostSend and HostCall but not by HostCall2, which leaves just its pointer behind. */
  int sends;
  uint32_t lastValue;
  void* lastData;
};

/* Stores the sum of both integers, so one comparison shows that each arrived: 41 and 1 give 42. */
static KYX_BOOL HostSend(void* hostContext, void* a1, uint32_t a2, void* a3, uint32_t a4) {
  struct HostState* host = (struct HostState*)hostContext;
  (void)a3;
  ++host->sends;
  host->lastData = a1;
  host->lastValue = a2 + a4;
  return KYX_TRUE;
}
static KYX_BOOL HostCall2(void* hostContext, void* data) {
  ((struct HostState*)hostContext)->lastData = data;
  return KYX_TRUE;
}
static KYX_BOOL HostCall(void* hostContext, uint32_t value) {
  struct HostState* host = (struct HostState*)hostContext;
  ++host->sends;
  host->lastValue = value;
  return KYX_TRUE;
}

/* ---- the sinks: each answers the host through the plugin's table ---- */
static KYXQuilo_ClientInterface_V1 quilo;
static KYXZupCommon_ClientInterface_V1 zup;
static int quiloOffered, zupOffered;

/* Calls back into the host with the count it was offered and a fixed 1. A host send of 41 thus
   returns to HostSend as a2 = 41 and a4 = 1. */
static KYX_BOOL QuiloSink(void* sinkContext, void* a1, void* a2, uint32_t a3) {
  (void)a2;
  ++quiloOffered;
  return quilo.QuiloClient_HostSend(sinkContext, a1, a3, NULL, 1);
}
/* Doubles the offered value before handing it back, so a host send of 21 reaches HostCall as 42
   and cannot be mistaken for the original. */
static KYX_BOOL ZupSink(void* sinkContext, void* a1, void* a2, uint32_t a3) {
  (void)a1;
  (void)a2;
  ++zupOffered;
  return zup.ZupCommonClient_HostCall(sinkContext, a3 * 2);
}

/* ---- an observer ---- */
static int observed;
static char observedToken[32];
/* Both pointers are compared with the address of the counter, which main gives at registration and
   again at the broadcast. The token is copied, cut to 31 characters, so that main can compare it
   after the callback has returned. */
static KYX_BOOL Observe(void* userData, const char* token, void* arg2, void* arg3) {
  (void)arg3;
  EXPECT(userData == &observed);
  EXPECT(arg2 == &observed);
  ++observed;
  snprintf(observedToken, sizeof observedToken, "%s", token);
  return KYX_TRUE;
}

int main(int argc, char** argv) {
  void* library;
  KYXService_GetQueryInterfaceFn getQueryInterface;
  KYXQuiloPlugin_InitFn quiloInit;
  KYXZupCommonPlugin_InitFn zupInit;
  KYXClientPlugin_ExitFn quiloExit, zupExit;
  KYXService_QueryInterfaceInfo info;
  KYXService_ObserverInterface_V1 observers;
  GUID quiloId = IID_KYXQuilo_ClientInterface_V1;
  GUID zupId = IID_KYXZupCommon_ClientInterface_V1;
  GUID observerId = IID_KYXService_ObserverInterface_V1;
  struct HostState host = {0, 0, NULL};
  /* The last callback stays null, which is what the QuiloClient_HostCall3 check below needs in
     order to be refused. */
  KYXQuiloHostRecord quiloHost = {NULL, HostSend, HostCall2, NULL};
  KYXZupCommonHostRecord zupHost = {NULL, HostCall};
  KYXClientSinkRecord quiloSink = {NULL, QuiloSink};
  KYXClientSinkRecord zupSink = {NULL, ZupSink};
  KYXClientPluginSendRecord quiloSend, zupSend;
  void* quiloHandle = NULL;
  void* zupHandle = NULL;
  /* Starts at 99 because 0 is a valid sink number: a refused registration must leave the 99 in
     place. */
  uint32_t sinkId = 99;
  int32_t observerIdValue;
  int data = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkyxService.so>\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves all functions at load, so an unresolved one fails here and not in the middle
     of the test. */
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  *(void**)&getQueryInterface = dlsym(library, "KYXService_GetQueryInterface");
  *(void**)&quiloInit = dlsym(library, "KYXQuiloPlugin_Init");
  *(void**)&quiloExit = dlsym(library, "KYXQuiloPlugin_Exit");
  *(void**)&zupInit = dlsym(library, "KYXZupCommonPlugin_Init");
  *(void**)&zupExit = dlsym(library, "KYXZupCommonPlugin_Exit");
  EXPECT(getQueryInterface && quiloInit && quiloExit && zupInit && zupExit);
  /* The calls below go through these pointers, so a missing export ends the run here. */
  if (failures) return 1;
  EXPECT(getQueryInterface("RelayHost", &info) == KYX_TRUE);
  EXPECT(info.QueryInterface(&quiloId, &quilo) == KYX_TRUE);
  EXPECT(info.QueryInterface(&zupId, &zup) == KYX_TRUE);
  EXPECT(info.QueryInterface(&observerId, &observers) == KYX_TRUE);
  EXPECT(quilo.version == 1 && zup.version == 1 && observers.version == 1);

  /* Quilo: not started, the sink cannot register. */
  EXPECT(quilo.QuiloClient_RegisterSink(NULL, &quiloSink, &sinkId) == KYX_FALSE);
  EXPECT(sinkId == 99);
  EXPECT(quiloInit(&host, &quiloHost, &quiloHandle, &quiloSend) == KYX_TRUE);
  EXPECT(quiloSend.version == 1 && quiloSend.Send != NULL && quiloHandle != NULL);
  EXPECT(quilo.QuiloClient_RegisterSink(NULL, &quiloSink, &sinkId) == KYX_TRUE);
  EXPECT(sinkId == 0);
  /* host -> sink -> host */
  EXPECT(quiloSend.Send(quiloHandle, &data, NULL, 41) == KYX_TRUE);
  EXPECT(quiloOffered == 1);
  /* The full round trip has happened by the time Send returns: 41 went to the sink, came back with
     1 added, and carried the same data pointer. */
  EXPECT(host.sends == 1 && host.lastData == &data && host.lastValue == 42);
  EXPECT(quilo.QuiloClient_HostCall2(NULL, &host) == KYX_TRUE);
  EXPECT(host.lastData == &host);
  EXPECT(quilo.QuiloClient_HostCall3(NULL, &host) == KYX_FALSE); /* no callback 3 */
  EXPECT(quilo.QuiloClient_UnregisterSink((int32_t)sinkId) == KYX_TRUE);
  /* The plugin is still started but has no sink, so the send has nobody to answer it and reports
     false. */
  EXPECT(quiloSend.Send(quiloHandle, &data, NULL, 41) == KYX_FALSE);
  EXPECT(quiloExit() == KYX_TRUE);
  /* The handle from before the exit is used again on purpose: an old handle must be refused, not
     followed. */
  EXPECT(quiloSend.Send(quiloHandle, &data, NULL, 41) == KYX_FALSE);
  EXPECT(quilo.QuiloClient_HostCall2(NULL, &host) == KYX_FALSE);

  /* ZupCommon */
  host.sends = 0;
  EXPECT(zupInit(&host, &zupHost, &zupHandle, &zupSend) == KYX_TRUE);
  EXPECT(zup.ZupCommonClient_RegisterSink(NULL, &zupSink, &sinkId) == KYX_TRUE);
  EXPECT(sinkId == 0);
  EXPECT(zupSend.Send(zupHandle, NULL, NULL, 21) == KYX_TRUE);
  /* The Quilo part already left 42 in lastValue, so it is the reset count, now 1, that shows a new
     call arrived. */
  EXPECT(zupOffered == 1 && host.sends == 1 && host.lastValue == 42);
  EXPECT(zupExit() == KYX_TRUE);
  EXPECT(zup.ZupCommonClient_RegisterSink(NULL, &zupSink, &sinkId) == KYX_FALSE);

  /* Observers: this thread is no channel's dispatcher. */
  observerIdValue = observers.KYX_RegisterObserver("relay", &observed, Observe);
  EXPECT(observerIdValue > 1);
  EXPECT(observers.KYX_Broadcast("relay", &observed, &data) == KYX_TRUE);
  EXPECT(observed == 1);
  EXPECT(strcmp(observedToken, "Unknown") == 0);
  EXPECT(observers.KYX_UnregisterObserver(observerIdValue) == KYX_TRUE);
  /* With its one observer gone, the same broadcast reports false, so the result tells whether
     somebody was reached. */
  EXPECT(observers.KYX_Broadcast("relay", &observed, &data) == KYX_FALSE);

  dlclose(library);
  if (failures == 0) printf("relay_c_host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
