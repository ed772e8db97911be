/* The overlay demo plugin: token "OverlayDemo".
 *
 * Each instance opens a remote overlay context on its instance thread
 * (KYXOverlayClient_Init_V1, so the guest application on the other end of
 * the instance's channel is heard) and accepts every window the guest
 * registers, unless its user arguments are KYX_DEMO_REJECT: that one is
 * refused with response 5. A thread of the instance's own pushes a 320x240
 * test pattern to every accepted overlay ten times a second: eight
 * vertical bars 40 pixels wide (the colours of kBars) under a strip of
 * 16 rows holding the frame counter, bit i (from the left, lowest bit
 * first) as a 10-pixel block, white for 1 and black for 0. User messages
 * of the guest are sent back unchanged. What the plugin hears is printed
 * on the host's standard output as lines starting "overlay-demo: ".
 *
 * The context ends in KYXService_PluginDestroyInstance, after the pushing
 * thread stopped; the host's overlays go with it.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kyxService.h"
#include "kyxServicePlugin.h"

#define DEMO_EXPORT __attribute__((visibility("default")))

#define KYX_DEMO_REJECT 2u
#define KYX_DEMO_REJECT_RESPONSE 5u
#define PATTERN_WIDTH 320
#define PATTERN_HEIGHT 240
#define COUNTER_ROWS 16
#define COUNTER_BLOCK 10
#define MAX_OVERLAYS 16

static const char kToken[] = "OverlayDemo";

/* BGRX words: 0x00RRGGBB in memory order B, G, R, X. */
static const uint32_t kBars[8] = {0xE02020, 0x20C040, 0x2040E0, 0xE0E020,
                                  0x20D0D0, 0xD020D0, 0xF08010, 0x7020A0};

static struct {
  int ready;
  KYXService_ChannelInterface_V1 channel;
  KYXOverlay_ClientInterface_V2 overlay;
} g;

typedef struct DemoInstance {
  uint32_t contextId;
  pthread_mutex_t lock; /* guards overlays, count and stop */
  pthread_cond_t wake;
  uint32_t overlays[MAX_OVERLAYS];
  int count;
  int stop;
  int threadStarted;
  pthread_t pusher;
  uint32_t frames;
  uint32_t* pixels;
} DemoInstance;

static void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void Say(const char* format, ...) {
  /* One write per line: the host's own lines go to the same stream. */
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  fprintf(stdout, "overlay-demo: %s\n", line);
  fflush(stdout);
}

static void DrawPattern(uint32_t* pixels, uint32_t frame) {
  for (int y = 0; y < PATTERN_HEIGHT; ++y) {
    uint32_t* row = pixels + (size_t)y * PATTERN_WIDTH;
    for (int x = 0; x < PATTERN_WIDTH; ++x) {
      if (y < COUNTER_ROWS) {
        int bit = x / COUNTER_BLOCK;
        row[x] = (bit < 32 && ((frame >> bit) & 1u)) ? 0xFFFFFFu : 0x000000u;
      } else {
        row[x] = kBars[x / (PATTERN_WIDTH / 8)];
      }
    }
  }
}

static void* Pusher(void* arg) {
  DemoInstance* self = (DemoInstance*)arg;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  pthread_mutex_lock(&self->lock);
  while (!self->stop) {
    uint32_t ids[MAX_OVERLAYS];
    int count = self->count;
    memcpy(ids, self->overlays, sizeof(ids));
    pthread_mutex_unlock(&self->lock);
    if (count > 0) {
      DrawPattern(self->pixels, self->frames++);
      for (int i = 0; i < count; ++i) {
        /* An overlay the guest dropped meanwhile answers 3: nothing to do. */
        g.overlay.KYXOverlayClient_Update_V2(self->contextId, ids[i], self->pixels, PATTERN_WIDTH,
                                             PATTERN_HEIGHT, PATTERN_WIDTH * 4,
                                             KYX_OVERLAY_FORMAT_BGRX, 0);
      }
    }
    next.tv_nsec += 100 * 1000 * 1000;
    if (next.tv_nsec >= 1000 * 1000 * 1000) {
      next.tv_nsec -= 1000 * 1000 * 1000;
      ++next.tv_sec;
    }
    pthread_mutex_lock(&self->lock);
    while (!self->stop && pthread_cond_timedwait(&self->wake, &self->lock, &next) == 0) {
    }
  }
  pthread_mutex_unlock(&self->lock);
  return NULL;
}

static void Forget(DemoInstance* self, uint32_t overlayId) {
  pthread_mutex_lock(&self->lock);
  for (int i = 0; i < self->count; ++i) {
    if (self->overlays[i] == overlayId) {
      self->overlays[i] = self->overlays[--self->count];
      break;
    }
  }
  pthread_mutex_unlock(&self->lock);
}

static void OnRegistered(void* userData, uint32_t contextId, uint32_t overlayId, uint32_t userArgs,
                         KYX_BOOL* reject, uint32_t* response) {
  DemoInstance* self = (DemoInstance*)userData;
  (void)contextId;
  if (userArgs == KYX_DEMO_REJECT) {
    *reject = KYX_TRUE;
    *response = KYX_DEMO_REJECT_RESPONSE;
    Say("window 0x%x registered (user arguments %u): rejected with response %u", overlayId,
        userArgs, KYX_DEMO_REJECT_RESPONSE);
    return;
  }
  pthread_mutex_lock(&self->lock);
  int full = self->count == MAX_OVERLAYS;
  if (!full) self->overlays[self->count++] = overlayId;
  pthread_mutex_unlock(&self->lock);
  if (full) {
    *reject = KYX_TRUE;
    *response = KYX_DEMO_REJECT_RESPONSE;
    Say("window 0x%x registered: rejected, %d overlays already", overlayId, MAX_OVERLAYS);
    return;
  }
  *response = 0;
  Say("window 0x%x registered (user arguments %u): accepted", overlayId, userArgs);
}

static void OnUnregistered(void* userData, uint32_t contextId, uint32_t overlayId,
                           uint32_t userArgs) {
  (void)contextId;
  Forget((DemoInstance*)userData, overlayId);
  Say("window 0x%x unregistered (user arguments %u)", overlayId, userArgs);
}

static void OnEnabled(void* userData, uint32_t contextId, uint32_t overlayId, uint32_t userArgs) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x enabled (user arguments %u)", overlayId, userArgs);
}

static void OnDisabled(void* userData, uint32_t contextId, uint32_t overlayId, uint32_t userArgs) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x disabled (user arguments %u)", overlayId, userArgs);
}

static void OnPosition(void* userData, uint32_t contextId, uint32_t overlayId, int32_t x,
                       int32_t y) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x at %d,%d", overlayId, x, y);
}

static void OnSize(void* userData, uint32_t contextId, uint32_t overlayId, int32_t width,
                   int32_t height) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x size %dx%d", overlayId, width, height);
}

static void OnObscured(void* userData, uint32_t contextId, uint32_t overlayId) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x obscured", overlayId);
}

static void OnVisible(void* userData, uint32_t contextId, uint32_t overlayId) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x visible", overlayId);
}

static void OnLayoutMode(void* userData, uint32_t contextId, uint32_t overlayId, int32_t mode) {
  (void)userData;
  (void)contextId;
  Say("overlay 0x%x layout mode %d", overlayId, mode);
}

static void OnUserMsg(void* userData, uint32_t contextId, uint32_t overlayId, const uint8_t* msg,
                      uint32_t length) {
  (void)userData;
  uint32_t code = g.overlay.KYXOverlayClient_SendMsg(contextId, overlayId, msg, (int32_t)length);
  Say("user message from window 0x%x: \"%.*s\", sent back: code %u", overlayId, (int)length,
      (const char*)msg, code);
}

static const KYXOverlayClientSink kSink = {KYX_OVERLAY_CLIENT_SINK_V1,
                                           OnRegistered,
                                           OnUnregistered,
                                           OnEnabled,
                                           OnDisabled,
                                           OnPosition,
                                           OnSize,
                                           OnObscured,
                                           OnVisible,
                                           OnLayoutMode,
                                           OnUserMsg};

DEMO_EXPORT KYX_BOOL KYXService_PluginInit(const KYXService_QueryInterfaceInfo* info) {
  static const GUID kChannel = IID_KYXService_ChannelInterface_V1;
  static const GUID kOverlay = IID_KYXOverlay_ClientInterface_V2;
  if (info == NULL || info->QueryInterface == NULL) return KYX_FALSE;
  if (!info->QueryInterface(&kChannel, &g.channel) ||
      !info->QueryInterface(&kOverlay, &g.overlay)) {
    return KYX_FALSE;
  }
  g.ready = 1;
  return KYX_TRUE;
}

DEMO_EXPORT KYX_BOOL KYXService_PluginExit(void) {
  g.ready = 0;
  return KYX_TRUE;
}

DEMO_EXPORT KYX_BOOL KYXService_PluginGetTokenName(char* buffer, uint32_t size) {
  if (buffer == NULL || size < sizeof(kToken)) return KYX_FALSE;
  memcpy(buffer, kToken, sizeof(kToken));
  return KYX_TRUE;
}

static void FreeInstance(DemoInstance* self) {
  pthread_cond_destroy(&self->wake);
  pthread_mutex_destroy(&self->lock);
  free(self->pixels);
  free(self);
}

DEMO_EXPORT KYX_BOOL KYXService_PluginCreateInstance(KYXService_Channel* channel, void** instance) {
  (void)channel;
  if (instance == NULL || !g.ready) return KYX_FALSE;
  DemoInstance* self = (DemoInstance*)calloc(1, sizeof(DemoInstance));
  if (self == NULL) return KYX_FALSE;
  self->pixels = (uint32_t*)malloc((size_t)PATTERN_WIDTH * PATTERN_HEIGHT * 4);
  pthread_mutex_init(&self->lock, NULL);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&self->wake, &attr);
  pthread_condattr_destroy(&attr);
  if (self->pixels == NULL) {
    FreeInstance(self);
    return KYX_FALSE;
  }
  /* The overlay channel object is announced on the open channel. */
  g.channel.Channel_Connect();
  uint32_t code = g.overlay.KYXOverlayClient_Init_V1(&kSink, self, &self->contextId);
  if (code != KYX_OVERLAY_RESULT_OK) {
    Say("KYXOverlayClient_Init_V1 failed: code %u", code);
    FreeInstance(self);
    return KYX_FALSE;
  }
  if (pthread_create(&self->pusher, NULL, Pusher, self) != 0) {
    g.overlay.KYXOverlayClient_Exit(self->contextId);
    FreeInstance(self);
    return KYX_FALSE;
  }
  self->threadStarted = 1;
  Say("instance created: context %u", self->contextId);
  *instance = self;
  return KYX_TRUE;
}

DEMO_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void* instance) {
  DemoInstance* self = (DemoInstance*)instance;
  if (self == NULL) return KYX_FALSE;
  pthread_mutex_lock(&self->lock);
  self->stop = 1;
  pthread_cond_signal(&self->wake);
  pthread_mutex_unlock(&self->lock);
  if (self->threadStarted) pthread_join(self->pusher, NULL);
  /* After the host plugin's exit the context is already gone (3). */
  uint32_t code = g.overlay.KYXOverlayClient_Exit(self->contextId);
  Say("instance destroyed: context %u ended (code %u) after %u frames", self->contextId, code,
      self->frames);
  FreeInstance(self);
  return KYX_TRUE;
}
