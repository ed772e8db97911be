/* The overlay feature on the client: the renderer's table of overlay
 * operations that the overlay host hands to KYXOverlayHostPlugin_Init, the
 * records of its images and information, the sink a plugin gives an overlay
 * context, the information the client functions return, their result codes,
 * layout modes and pixel formats.
 *
 * The overlay host (the client-side renderer) loads the library, calls
 * KYXOverlayHostPlugin_Init once with its table and KYXOverlayHostPlugin_Exit
 * before it unloads it. Between the two its plugins open overlay contexts
 * through the client interface (reached by GUID through the query
 * interface).
 */
#ifndef KYX_OVERLAY_H_
#define KYX_OVERLAY_H_

#include <stddef.h>
#include <stdint.h>

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* A rectangle: left and top inside, right and bottom outside. */
typedef struct KYXOverlayRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} KYXOverlayRect;

/* How an overlay's image is placed in its rectangle. */
typedef int32_t KYXOverlayLayoutMode;
#define KYX_OVERLAY_LAYOUT_CENTER 0
#define KYX_OVERLAY_LAYOUT_SCALE 1
#define KYX_OVERLAY_LAYOUT_SCALE_SHRINK_ONLY 2
#define KYX_OVERLAY_LAYOUT_CROP 3
#define KYX_OVERLAY_LAYOUT_CROP_SHRINK_ONLY 4
#define KYX_OVERLAY_LAYOUT_LETTERBOX 5
#define KYX_OVERLAY_LAYOUT_LETTERBOX_SHRINK_ONLY 6
#define KYX_OVERLAY_LAYOUT_MAX 7 /* the count, not a mode */

/* Pixel formats of an image. */
typedef uint32_t KYXOverlayFormat;
#define KYX_OVERLAY_FORMAT_BGRX 0u
#define KYX_OVERLAY_FORMAT_BGRA 1u
#define KYX_OVERLAY_FORMAT_YV12 2u

/* Result codes of the client functions. */
#define KYX_OVERLAY_RESULT_OK 0u
#define KYX_OVERLAY_RESULT_NOT_INITIALIZED 1u /* also: a user message on a local context */
#define KYX_OVERLAY_RESULT_INVALID 3u /* argument, context or overlay; GetInfo, SetImage, send */
#define KYX_OVERLAY_RESULT_NO_MEMORY 4u
#define KYX_OVERLAY_RESULT_CREATE_FAILED 6u
#define KYX_OVERLAY_RESULT_REJECTED 7u
#define KYX_OVERLAY_RESULT_ALREADY_REGISTERED 10u
#define KYX_OVERLAY_RESULT_NOT_LOCAL 11u
#define KYX_OVERLAY_RESULT_HOST_REFUSED 12u

/* The colour key meaning "none". */
#define KYX_OVERLAY_NO_COLORKEY 0xFFFFFFFFu
/* The layer of a new overlay. */
#define KYX_OVERLAY_DEFAULT_LAYER 0x10000

/* An image for the host's SetImage (40 bytes), valid for the call only. */
typedef struct KYXOverlayHostImage {
  const void* pixels;
  void* reserved; /* always null */
  uint32_t width;
  int32_t height;
  uint32_t pitch;  /* bytes per row */
  uint32_t format; /* KYX_OVERLAY_FORMAT_* */
  uint32_t flags;  /* bits 0 and 1 of the caller's flags */
} KYXOverlayHostImage;

/* What the host's GetInfo fills: 32-bit words counted from 0. The client
 * reads words 1 to 4 (x, y, width, height), 7 (the layout mode), 12 and the
 * low byte of 13, and hands them on unchanged. */
#define KYX_OVERLAY_HOST_INFO_WORDS 16
typedef struct KYXOverlayHostInfo {
  uint32_t words[KYX_OVERLAY_HOST_INFO_WORDS];
} KYXOverlayHostInfo;

/* The host's table (112 bytes), copied at KYXOverlayHostPlugin_Init. Every
 * operation returns 1 for success; a host id is the host's handle of one
 * overlay. Version 2 or more makes SetClipRegion and SetLayer usable. The
 * operations are called on the threads of the client functions and of the
 * remote contexts, with that overlay's context locked. */
typedef struct KYXOverlayHostInterface {
  int32_t version;
  KYX_BOOL (*Create)(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* hostId);
  KYX_BOOL (*Delete)(uint32_t hostId);
  KYX_BOOL (*SetImage)(uint32_t hostId, const KYXOverlayHostImage* image);
  KYX_BOOL (*SetPosition)(uint32_t hostId, int32_t x, int32_t y);
  KYX_BOOL (*SetSize)(uint32_t hostId, int32_t width, int32_t height);
  KYX_BOOL (*SetLayoutMode)(uint32_t hostId, int32_t mode);
  KYX_BOOL (*SetColorkey)(uint32_t hostId, uint32_t colorkey);
  KYX_BOOL (*Show)(uint32_t hostId);
  KYX_BOOL (*Hide)(uint32_t hostId);
  KYX_BOOL (*GetInfo)(uint32_t hostId, KYXOverlayHostInfo* info);
  KYX_BOOL (*SetClipRegion)(uint32_t hostId, const KYXOverlayRect* rects, uint32_t count);
  KYX_BOOL (*SetLayer)(uint32_t hostId, int32_t layer);
  void* reserved; /* kept, never called */
} KYXOverlayHostInterface;

/* The sink of an overlay context (88 bytes), copied at its Init. Each
 * callback may be null; each receives the context's user data and id first
 * and runs on the thread that made a remote context (or that called the
 * function that caused it), without the context's lock held, so it may
 * call the client functions. */
#define KYX_OVERLAY_CLIENT_SINK_V1 1u
typedef struct KYXOverlayClientSink {
  uint32_t version; /* KYX_OVERLAY_CLIENT_SINK_V1 or more */
  /* A guest window asks for an overlay: set *reject to refuse it; *response
   * goes to the guest either way. */
  void (*OnWindowRegistered)(void* userData, uint32_t contextId, uint32_t overlayId,
                             uint32_t userArgs, KYX_BOOL* reject, uint32_t* response);
  void (*OnWindowUnregistered)(void* userData, uint32_t contextId, uint32_t overlayId,
                               uint32_t userArgs);
  void (*OnOverlayEnabled)(void* userData, uint32_t contextId, uint32_t overlayId,
                           uint32_t userArgs);
  void (*OnOverlayDisabled)(void* userData, uint32_t contextId, uint32_t overlayId,
                            uint32_t userArgs);
  void (*OnWindowPositionChanged)(void* userData, uint32_t contextId, uint32_t overlayId, int32_t x,
                                  int32_t y);
  void (*OnWindowSizeChanged)(void* userData, uint32_t contextId, uint32_t overlayId, int32_t width,
                              int32_t height);
  void (*OnWindowObscured)(void* userData, uint32_t contextId, uint32_t overlayId);
  void (*OnWindowVisible)(void* userData, uint32_t contextId, uint32_t overlayId);
  void (*OnLayoutModeChanged)(void* userData, uint32_t contextId, uint32_t overlayId, int32_t mode);
  void (*OnUserMsg)(void* userData, uint32_t contextId, uint32_t overlayId, const uint8_t* msg,
                    uint32_t length);
} KYXOverlayClientSink;

/* What the GetInfo functions return. Version 1: set size to 32 first. */
typedef struct KYXOverlayInfo {
  uint32_t size; /* V1: 32 on entry; V2: set to 2 */
  uint32_t overlayId;
  uint32_t x, y, width, height; /* host info words 1-4, unchanged */
  uint8_t enabled;
  uint8_t visible;
  uint32_t layoutMode; /* host info word 7 */
} KYXOverlayInfo;

typedef struct KYXOverlayInfo_V2 {
  uint32_t size;
  uint32_t overlayId;
  uint32_t x, y, width, height;
  uint8_t enabled;
  uint8_t visible;
  uint32_t layoutMode;
  uint32_t hostWord12; /* host info word 12 */
  uint32_t colorkey;
  int32_t layer;
  uint8_t hostByte13; /* low byte of host info word 13 */
} KYXOverlayInfo_V2;

/* --- KYXOverlay_ClientInterface (by GUID through the query interface) ---
 * Every function returns a KYX_OVERLAY_RESULT_* code. */

/* Version 1 */
/* clang-format off */
#define KYXOVERLAY_CLIENT_INTERFACE_V1_SLOTS                                                   \
  /* A remote context on the calling thread's channel (a dispatcher thread). */                \
  uint32_t (*KYXOverlayClient_Init_V1)(                                                        \
      const KYXOverlayClientSink* sink, void* userData, uint32_t* contextId);                  \
  uint32_t (*KYXOverlayClient_Exit)(uint32_t contextId);                                       \
  /* flag: format BGRX with flags 1 when set, else 0. */                                       \
  uint32_t (*KYXOverlayClient_Update)(                                                         \
      uint32_t contextId, uint32_t overlayId, const void* pixels, uint32_t width,              \
      int32_t height, uint32_t pitch, KYX_BOOL flag);                                          \
  /* info->size must be 32. */                                                                 \
  uint32_t (*KYXOverlayClient_GetInfo_V1)(                                                     \
      uint32_t contextId, uint32_t overlayId, KYXOverlayInfo* info);                           \
  /* overlayId 0: no overlay. At most 1024 bytes; remote contexts only. */                     \
  uint32_t (*KYXOverlayClient_SendMsg)(                                                        \
      uint32_t contextId, uint32_t overlayId, const uint8_t* msg, int32_t length);
/* clang-format on */

/* Version 2 */
/* clang-format off */
#define KYXOVERLAY_CLIENT_INTERFACE_V2_SLOTS                                                   \
  /* A local context: no channel; the caller makes its own overlays. */                        \
  uint32_t (*KYXOverlayClient_Init_V2)(                                                        \
      const KYXOverlayClientSink* sink, void* userData, uint32_t* contextId);                  \
  uint32_t (*KYXOverlayClient_CreateOverlay)(uint32_t contextId, uint32_t* overlayId);         \
  uint32_t (*KYXOverlayClient_DestroyOverlay)(uint32_t contextId, uint32_t overlayId);         \
  uint32_t (*KYXOverlayClient_SetPosition)(                                                    \
      uint32_t contextId, uint32_t overlayId, int32_t x, int32_t y);                           \
  uint32_t (*KYXOverlayClient_SetSize)(                                                        \
      uint32_t contextId, uint32_t overlayId, int32_t width, int32_t height);                  \
  uint32_t (*KYXOverlayClient_SetClipRegion)(                                                  \
      uint32_t contextId, uint32_t overlayId, const KYXOverlayRect* rects, int32_t count);     \
  uint32_t (*KYXOverlayClient_SetLayer)(uint32_t contextId, uint32_t overlayId, int32_t layer); \
  uint32_t (*KYXOverlayClient_SetColorkey)(                                                    \
      uint32_t contextId, uint32_t overlayId, uint32_t colorkey);                              \
  uint32_t (*KYXOverlayClient_EnableOverlay)(uint32_t contextId, uint32_t overlayId);          \
  uint32_t (*KYXOverlayClient_DisableOverlay)(uint32_t contextId, uint32_t overlayId);         \
  uint32_t (*KYXOverlayClient_SetLayoutMode)(                                                  \
      uint32_t contextId, uint32_t overlayId, int32_t mode);                                   \
  /* flags: bits 0 and 1 reach the host. */                                                    \
  uint32_t (*KYXOverlayClient_Update_V2)(                                                      \
      uint32_t contextId, uint32_t overlayId, const void* pixels, uint32_t width,              \
      int32_t height, uint32_t pitch, uint32_t format, uint32_t flags);                        \
  /* Any info->size; set to 2. */                                                              \
  uint32_t (*KYXOverlayClient_GetInfo_V2)(                                                     \
      uint32_t contextId, uint32_t overlayId, KYXOverlayInfo_V2* info);
/* clang-format on */

typedef struct KYXOverlay_ClientInterface_V1 {
  uint32_t version; /* 1 or more */
  KYXOVERLAY_CLIENT_INTERFACE_V1_SLOTS
} KYXOverlay_ClientInterface_V1;

typedef struct KYXOverlay_ClientInterface_V2 {
  uint32_t version; /* 2 or more */
  KYXOVERLAY_CLIENT_INTERFACE_V1_SLOTS
  KYXOVERLAY_CLIENT_INTERFACE_V2_SLOTS
} KYXOverlay_ClientInterface_V2;

/* --- The guest: an application in the remote desktop ------------------ */

/* Results of the KYXOverlayGuest_* functions. */
#define KYX_OVERLAY_GUEST_OK 0u
#define KYX_OVERLAY_GUEST_NOT_INITIALIZED 1u /* or the message manager is not ready */
#define KYX_OVERLAY_GUEST_ALREADY_INITIALIZED 2u
#define KYX_OVERLAY_GUEST_INVALID 3u /* an argument, or a send that failed */
#define KYX_OVERLAY_GUEST_FAILED 4u  /* registration or message-manager start */
#define KYX_OVERLAY_GUEST_NOT_READY 8u
#define KYX_OVERLAY_GUEST_NOT_REGISTERED 9u
#define KYX_OVERLAY_GUEST_ALREADY_REGISTERED 10u

/* The application's sink (40 bytes), copied at KYXOverlayGuest_Init. Each
 * callback may be null; each runs on the thread that pumps the channel the
 * guest was made on, without the guest's lock held, so it may call the
 * guest functions. */
#define KYX_OVERLAY_GUEST_SINK_V1 1u
typedef struct KYXOverlayGuestSink {
  uint32_t version; /* KYX_OVERLAY_GUEST_SINK_V1 or more */
  /* The client accepted the window's overlay. */
  void (*OnOverlayReady)(void* userData, uint32_t windowId, uint32_t response);
  /* The client refused it; the window is no longer registered. */
  void (*OnOverlayRejected)(void* userData, uint32_t windowId, uint32_t reason);
  /* The client could not make it; the window is no longer registered. */
  void (*OnOverlayCreateError)(void* userData, uint32_t windowId, uint32_t error);
  /* A user message of the client (windowId 0: none named). */
  void (*OnUserMsg)(void* userData, uint32_t windowId, const uint8_t* msg, uint32_t length);
} KYXOverlayGuestSink;

/* --- KYXOverlay_GuestInterface (by GUID through the query interface) ----
 * A window is named by its X window id; only windows of the calling
 * process can be registered. Init and Exit run on a thread that owns and
 * pumps a channel (KYXService_ServerInit); the others on any thread. */

/* Version 1 */
/* clang-format off */
#define KYXOVERLAY_GUEST_INTERFACE_V1_SLOTS                                                    \
  uint32_t (*KYXOverlayGuest_Init)(const KYXOverlayGuestSink* sink, void* userData);          \
  /* Unregisters every window (the client hears of each) and ends the guest. */               \
  uint32_t (*KYXOverlayGuest_Exit)(void);                                                      \
  uint32_t (*KYXOverlayGuest_RegisterWindow)(uint32_t windowId, uint32_t userArgs);          \
  uint32_t (*KYXOverlayGuest_UnregisterWindow)(uint32_t windowId, uint32_t userArgs);        \
  KYX_BOOL (*KYXOverlayGuest_IsWindowRegistered)(uint32_t windowId);                          \
  /* Only once the client accepted the window (OnOverlayReady). */                             \
  uint32_t (*KYXOverlayGuest_EnableOverlay)(uint32_t windowId, uint32_t userArgs);           \
  uint32_t (*KYXOverlayGuest_DisableOverlay)(uint32_t windowId, uint32_t userArgs);          \
  KYX_BOOL (*KYXOverlayGuest_IsOverlayEnabled)(uint32_t windowId);                            \
  /* A KYX_OVERLAY_LAYOUT_* mode. */                                                           \
  uint32_t (*KYXOverlayGuest_SetLayoutMode)(uint32_t windowId, int32_t mode);                \
  uint32_t (*KYXOverlayGuest_GetLayoutMode)(uint32_t windowId, int32_t* mode);               \
  /* windowId 0: no window. At most 1024 bytes. */                                             \
  uint32_t (*KYXOverlayGuest_SendMsg)(uint32_t windowId, const uint8_t* msg, uint32_t length);
/* clang-format on */

/* Version 2 */
/* clang-format off */
#define KYXOVERLAY_GUEST_INTERFACE_V2_SLOTS                                                    \
  /* The key the client asked for; KYX_OVERLAY_NO_COLORKEY when the guest chose it. */         \
  uint32_t (*KYXOverlayGuest_GetColorkey)(uint32_t windowId, uint32_t* colorkey);
/* clang-format on */

/* Version 3: three reserved entries, each answering KYX_OVERLAY_GUEST_INVALID. */
typedef uint32_t (*KYXOverlayGuest_ReservedFn)(void);
/* clang-format off */
#define KYXOVERLAY_GUEST_INTERFACE_V3_SLOTS                                                    \
  KYXOverlayGuest_ReservedFn reserved13;                                                       \
  KYXOverlayGuest_ReservedFn reserved14;                                                       \
  KYXOverlayGuest_ReservedFn reserved15;
/* clang-format on */

typedef struct KYXOverlay_GuestInterface_V1 {
  uint32_t version; /* 1 or more */
  KYXOVERLAY_GUEST_INTERFACE_V1_SLOTS
} KYXOverlay_GuestInterface_V1;

typedef struct KYXOverlay_GuestInterface_V2 {
  uint32_t version; /* 2 or more */
  KYXOVERLAY_GUEST_INTERFACE_V1_SLOTS
  KYXOVERLAY_GUEST_INTERFACE_V2_SLOTS
} KYXOverlay_GuestInterface_V2;

typedef struct KYXOverlay_GuestInterface_V3 {
  uint32_t version; /* 3 or more */
  KYXOVERLAY_GUEST_INTERFACE_V1_SLOTS
  KYXOVERLAY_GUEST_INTERFACE_V2_SLOTS
  KYXOVERLAY_GUEST_INTERFACE_V3_SLOTS
} KYXOverlay_GuestInterface_V3;

/* Exported by libkyxService.so. Init copies the table and opens the client
 * functions (0 for a null table); Exit ends every context (no sink is
 * called any more and no transport waits) and closes them. */
KYX_EXPORT KYX_BOOL KYXOverlayHostPlugin_Init(const KYXOverlayHostInterface* table);
KYX_EXPORT void KYXOverlayHostPlugin_Exit(void);

typedef KYX_BOOL (*KYXOverlayHostPlugin_InitFn)(const KYXOverlayHostInterface* table);
typedef void (*KYXOverlayHostPlugin_ExitFn)(void);

KYX_STATIC_ASSERT(sizeof(KYXOverlayRect) == 16, "a rectangle is four i32");
KYX_STATIC_ASSERT(sizeof(KYXOverlayHostImage) == 40, "the host image is 40 bytes");
KYX_STATIC_ASSERT(sizeof(KYXOverlayHostInterface) == 112, "the host table is 112 bytes");
KYX_STATIC_ASSERT(sizeof(KYXOverlayClientSink) == 88, "the client sink is 88 bytes");
KYX_STATIC_ASSERT(sizeof(KYXOverlayInfo) == 32, "overlay info V1 is 32 bytes");
KYX_STATIC_ASSERT(offsetof(KYXOverlayInfo_V2, hostWord12) == 32, "V2 extends V1");
KYX_STATIC_ASSERT(sizeof(KYXOverlayInfo_V2) == 48, "overlay info V2 is 48 bytes");
KYX_STATIC_ASSERT(sizeof(KYXOverlay_ClientInterface_V1) == 8u + 8u * 5u, "client V1: 5 slots");
KYX_STATIC_ASSERT(sizeof(KYXOverlay_ClientInterface_V2) == 8u + 8u * 18u, "client V2: 18 slots");

KYX_STATIC_ASSERT(sizeof(KYXOverlayGuestSink) == 40, "the guest sink is 40 bytes");
KYX_STATIC_ASSERT(sizeof(KYXOverlay_GuestInterface_V1) == KYX_TABLE_SIZE(11), "guest V1: 11 slots");
KYX_STATIC_ASSERT(sizeof(KYXOverlay_GuestInterface_V2) == KYX_TABLE_SIZE(12), "guest V2: 12 slots");
KYX_STATIC_ASSERT(sizeof(KYXOverlay_GuestInterface_V3) == KYX_TABLE_SIZE(15), "guest V3: 15 slots");

KYX_END_C_DECLS

#endif /* KYX_OVERLAY_H_ */
