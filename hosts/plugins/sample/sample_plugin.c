/* The sample plugin: token "Sample", one channel object "Echo" per instance.
 *
 * The peer calls Echo with a named command:
 *   "echo"    returns every parameter unchanged, in order;
 *   "add"     returns the sum of its integer parameters as one 64-bit
 *             integer (return code 1 when a parameter is not an integer);
 *   "notify"  sends the parameters back to the peer's Echo object as a
 *             one-way request "notified", and answers with no values;
 *   "ask"     sends the peer's Echo object a request "asked" and answers
 *             with no values; how "asked" ends (answered, or aborted when
 *             the peer goes away first) is printed on standard output as
 *             a line starting "sample: request \"asked\"".
 * Any other command is answered with return code 2.
 *
 * Each instance lives on the service's instance thread: it opens the
 * instance's channel, creates its object there and destroys it there. The
 * only process-wide state is the set of tables obtained at init, written
 * before any instance exists and only read afterwards.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kyxService.h"
#include "kyxServicePlugin.h"

#define SAMPLE_EXPORT __attribute__((visibility("default")))

static const char kToken[] = "Sample";

static struct {
  int ready;
  KYXService_ChannelInterface_V1 channel;
  KYXRPC_ChannelObjectInterface_V1 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
} g;

typedef struct SampleInstance {
  KYXService_Channel* channel;
  KYXRPC_ChannelObj* echo;
  uint32_t sinkId;
} SampleInstance;

static int IsInteger(const _KYX_RPC_VARIANT* v, int64_t* out) {
  switch (v->type) {
    case KYX_VT_I1:
      *out = v->value.i1;
      return 1;
    case KYX_VT_I2:
      *out = v->value.i2;
      return 1;
    case KYX_VT_UI2:
      *out = v->value.ui2;
      return 1;
    case KYX_VT_I4:
      *out = v->value.i4;
      return 1;
    case KYX_VT_UI4:
      *out = v->value.ui4;
      return 1;
    case KYX_VT_I8:
      *out = v->value.i8;
      return 1;
    case KYX_VT_UI8:
      *out = (int64_t)v->value.ui8;
      return 1;
    default:
      return 0;
  }
}

static void Notify(SampleInstance* instance, KYXRPC_ChannelCtx* request) {
  KYXRPC_ChannelCtx* note = NULL;
  if (!g.object.ChannelObj_CreateContext(instance->echo, &note)) return;
  g.context.Context_SetNamedCommand(note, "notified");
  uint32_t count = g.context.Context_GetParamCount(request);
  for (uint32_t i = 0; i < count; ++i) {
    _KYX_RPC_VARIANT v;
    memset(&v, 0, sizeof(v));
    if (g.context.Context_GetParam(request, (int32_t)i, &v))
      g.context.Context_AppendParam(note, &v);
    g.variant.Variant_Clear(&v);
  }
  _KYX_RPC_VARIANT on;
  memset(&on, 0, sizeof(on));
  g.variant.Variant_SetUI4(&on, 1);
  g.context.Context_SetOps(note, KYX_CONTEXT_OP_ONE_WAY, &on);
  if (!g.object.ChannelObj_Invoke(instance->echo, note, NULL, NULL)) {
    g.object.ChannelObj_DestroyContext(note);
  }
}

static void OnAskedDone(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply) {
  (void)userData;
  (void)contextId;
  printf("sample: request \"asked\" answered, code %u\n", g.context.Context_GetReturnCode(reply));
  fflush(stdout);
}

static void OnAskedAbort(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error) {
  (void)userData;
  (void)contextId;
  (void)flag;
  printf("sample: request \"asked\" aborted, error 0x%08X\n", error);
  fflush(stdout);
}

static void Ask(SampleInstance* instance) {
  static const KYXRPC_RequestCallback kAsked = {1, OnAskedDone, OnAskedAbort};
  KYXRPC_ChannelCtx* question = NULL;
  if (!g.object.ChannelObj_CreateContext(instance->echo, &question)) return;
  g.context.Context_SetNamedCommand(question, "asked");
  if (!g.object.ChannelObj_Invoke(instance->echo, question, &kAsked, NULL)) {
    g.object.ChannelObj_DestroyContext(question);
  }
}

static void OnEchoInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object) {
  SampleInstance* instance = (SampleInstance*)userData;
  (void)object;
  char command[32];
  if (!g.context.Context_GetNamedCommand(context, command, (int32_t)sizeof(command))) {
    command[0] = '\0';
  }
  uint32_t count = g.context.Context_GetParamCount(context);
  if (strcmp(command, "echo") == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      _KYX_RPC_VARIANT v;
      memset(&v, 0, sizeof(v));
      if (g.context.Context_GetParam(context, (int32_t)i, &v)) {
        g.context.Context_AppendReturnVal(context, &v);
      }
      g.variant.Variant_Clear(&v);
    }
    g.context.Context_SetReturnCode(context, 0);
  } else if (strcmp(command, "add") == 0) {
    uint64_t sum = 0; /* unsigned: wraps instead of overflowing */
    uint32_t code = 0;
    for (uint32_t i = 0; i < count; ++i) {
      _KYX_RPC_VARIANT v;
      int64_t n = 0;
      memset(&v, 0, sizeof(v));
      if (g.context.Context_GetParam(context, (int32_t)i, &v) && IsInteger(&v, &n)) {
        sum += (uint64_t)n;
      } else {
        code = 1;
      }
      g.variant.Variant_Clear(&v);
    }
    _KYX_RPC_VARIANT result;
    memset(&result, 0, sizeof(result));
    g.variant.Variant_SetI8(&result, (int64_t)sum);
    if (code == 0) g.context.Context_AppendReturnVal(context, &result);
    g.context.Context_SetReturnCode(context, code);
  } else if (strcmp(command, "notify") == 0) {
    Notify(instance, context);
    g.context.Context_SetReturnCode(context, 0);
  } else if (strcmp(command, "ask") == 0) {
    Ask(instance);
    g.context.Context_SetReturnCode(context, 0);
  } else {
    g.context.Context_SetReturnCode(context, 2);
  }
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginInit(const KYXService_QueryInterfaceInfo* info) {
  static const GUID kChannel = IID_KYXService_ChannelInterface_V1;
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V1;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  if (info == NULL || info->QueryInterface == NULL) return KYX_FALSE;
  if (!info->QueryInterface(&kChannel, &g.channel) || !info->QueryInterface(&kObject, &g.object) ||
      !info->QueryInterface(&kContext, &g.context) ||
      !info->QueryInterface(&kVariant, &g.variant)) {
    return KYX_FALSE;
  }
  g.ready = 1;
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginExit(void) {
  g.ready = 0;
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginGetTokenName(char* buffer, uint32_t size) {
  if (buffer == NULL || size < sizeof(kToken)) return KYX_FALSE;
  memcpy(buffer, kToken, sizeof(kToken));
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginCreateInstance(KYXService_Channel* channel,
                                                       void** instance) {
  if (instance == NULL || !g.ready) return KYX_FALSE;
  SampleInstance* self = (SampleInstance*)calloc(1, sizeof(SampleInstance));
  if (self == NULL) return KYX_FALSE;
  self->channel = channel;
  /* The service made this thread the channel's dispatcher: the object
   * belongs to it and its requests arrive here. */
  _KYXRPC_ObjectNotifySink sink;
  memset(&sink, 0, sizeof(sink));
  sink.version = 1;
  sink.invoke = OnEchoInvoke;
  /* Open the channel first: an object announces itself to the peer on the
   * open channel (what is announced before the open is not sent). */
  g.channel.Channel_Connect();
  g.object.Channel_CreateChannelObject("Echo", &sink, self, 0, &self->echo);
  *instance = self;
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void* instance) {
  SampleInstance* self = (SampleInstance*)instance;
  if (self == NULL) return KYX_FALSE;
  if (self->echo != NULL) g.object.Channel_DestroyChannelObject(self->echo);
  free(self);
  /* On the host's standard output, which loses nothing: a busy log can drop
   * lines, and tests wait for the end of an instance. */
  printf("sample: instance destroyed\n");
  fflush(stdout);
  return KYX_TRUE;
}
