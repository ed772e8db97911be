/* The service as a plain-C caller sees it: load libkyxService.so with
 * dlopen, take the query interface from its one export, obtain every table
 * and check what each call gives back, including the refusals of handles
 * that are null or not the service's (a table of bad calls). Nothing here
 * links against the service.
 *
 *   abi_c_test <path of libkyxService.so>
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kyxService.h"

static int failures;

#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Null until main has the query interface; CheckTable and OverlayRoad call through it and must
   come after that. */
static KYXService_QueryInterfaceFn query;

/* Asks for `id` into a buffer prefilled with 0xA5 and checks the version
 * word, that exactly `slots` slots were written (all non-null), and that
 * the upper half of the version slot was left alone. */
static void CheckTable(GUID id, uint32_t version, uint32_t slots, void* out, size_t outSize) {
  unsigned char buffer[256];
  uint32_t written;
  uint32_t i;
  memset(buffer, 0xA5, sizeof buffer);
  EXPECT(query(&id, buffer) == KYX_TRUE);
  /* Copied out with memcpy because the byte buffer has no promised alignment for wider types. */
  memcpy(&written, buffer, 4);
  EXPECT(written == version);
  EXPECT(buffer[4] == 0xA5 && buffer[7] == 0xA5);
  for (i = 0; i < slots; ++i) {
    void* slot;
    memcpy(&slot, buffer + 8 + 8 * i, sizeof slot);
    EXPECT(slot != NULL);
  }
  /* Bytes past the table must still hold the fill, which catches a table with more slots than its
     version should have. */
  for (i = KYX_TABLE_SIZE(slots); i < sizeof buffer; ++i) EXPECT(buffer[i] == 0xA5);
  if (out != NULL) {
    /* Compares the caller's struct with the slot count, so a header that declares more or fewer
       entries than the row says is noticed. */
    EXPECT(outSize == KYX_TABLE_SIZE(slots));
    memcpy(out, buffer, outSize);
  }
}

/* A host table of plain C for the overlay road: one overlay's state, kept
 * as the client's calls leave it, answered through GetInfo. */
static struct {
  int32_t x, y, width, height, mode, layer, shown;
  uint32_t colorkey, images, clipCount, creates, deletes;
  unsigned char firstPixel;
} host;

/* Hands out 77, the id the functions below expect. The client has an overlay number of its own, so
   a 77 arriving here shows that it was translated to the host's. */
static KYX_BOOL HostCreate(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t* id) {
  host.x = x;
  host.y = y;
  host.width = width;
  host.height = height;
  ++host.creates;
  *id = 77;
  return KYX_TRUE;
}
static KYX_BOOL HostDelete(uint32_t id) {
  /* A wrong id adds 100, so a count of exactly 1 proves one delete with the right id. */
  host.deletes += id == 77 ? 1u : 100u;
  return KYX_TRUE;
}
static KYX_BOOL HostSetImage(uint32_t id, const KYXOverlayHostImage* image) {
  /* Refuses an image without pixels or with the reserved field set, and such an image is not
     counted. */
  if (id != 77 || image->pixels == NULL || image->reserved != NULL) return KYX_FALSE;
  /* One byte is enough to tell that the caller's pixels arrived, and it is read while the call
     lasts. */
  host.firstPixel = *(const unsigned char*)image->pixels;
  ++host.images;
  return KYX_TRUE;
}
/* Like the other setters here, it stores first and tests the id afterwards: a wrong id shows in
   the result, not in the stored values. */
static KYX_BOOL HostSetPosition(uint32_t id, int32_t x, int32_t y) {
  host.x = x;
  host.y = y;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostSetSize(uint32_t id, int32_t width, int32_t height) {
  host.width = width;
  host.height = height;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostSetLayoutMode(uint32_t id, int32_t mode) {
  host.mode = mode;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostSetColorkey(uint32_t id, uint32_t key) {
  host.colorkey = key;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostShow(uint32_t id) {
  host.shown = 1;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostHide(uint32_t id) {
  host.shown = 0;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
/* Fills just the words the test looks at, by position. A y of -20 travels as 4294967276 and
   becomes -20 again when cast back to a signed type. */
static KYX_BOOL HostGetInfo(uint32_t id, KYXOverlayHostInfo* info) {
  info->words[1] = (uint32_t)host.x;
  info->words[2] = (uint32_t)host.y;
  info->words[3] = (uint32_t)host.width;
  info->words[4] = (uint32_t)host.height;
  info->words[7] = (uint32_t)host.mode;
  info->words[12] = host.images;
  info->words[13] = (uint32_t)host.shown;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostSetClipRegion(uint32_t id, const KYXOverlayRect* rects, uint32_t count) {
  /* A missing array is recorded as 1000, so a count of 2 shows that the rectangles came along with
     their number. */
  host.clipCount = rects != NULL ? count : 1000u;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}
static KYX_BOOL HostSetLayer(uint32_t id, int32_t layer) {
  host.layer = layer;
  return id == 77 ? KYX_TRUE : KYX_FALSE;
}

/* The client functions through the client V2 table alone, on a local
 * context over the host table above. */
static void OverlayRoad(void* library) {
  KYXOverlayHostPlugin_InitFn hostInit;
  KYXOverlayHostPlugin_ExitFn hostExit;
  KYXOverlay_ClientInterface_V2 c;
  KYXOverlayHostInterface table;
  KYXOverlayClientSink sink;
  KYXOverlayInfo info;
  KYXOverlayInfo_V2 info2;
  KYXOverlayRect clip[2] = {{0, 0, 100, 100}, {10, 10, 20, 20}};
  /* The first pixel has a different value in each byte, so the byte the host reads identifies
     itself. The eight words are two rows of four pixels. */
  uint32_t pixels[8] = {0x00112233u, 0, 0, 0, 0, 0, 0, 0};
  uint32_t context = 0, overlay = 0;
  GUID id = IID_KYXOverlay_ClientInterface_V2;

  *(void**)(&hostInit) = dlsym(library, "KYXOverlayHostPlugin_Init");
  *(void**)(&hostExit) = dlsym(library, "KYXOverlayHostPlugin_Exit");
  EXPECT(hostInit != NULL && hostExit != NULL);
  /* The rest of the function calls through both pointers, so a missing export has to end it. */
  if (hostInit == NULL || hostExit == NULL) return;
  memset(&c, 0, sizeof c);
  EXPECT(query(&id, &c) == KYX_TRUE);
  memset(&sink, 0, sizeof sink);
  sink.version = KYX_OVERLAY_CLIENT_SINK_V1;
  /* No host is started yet. The same call with the same sink succeeds further down, so the missing
     host is the sole reason for this refusal. */
  EXPECT(c.KYXOverlayClient_Init_V2(&sink, NULL, &context) == KYX_OVERLAY_RESULT_NOT_INITIALIZED);

  memset(&table, 0, sizeof table);
  table.version = 2;
  table.Create = HostCreate;
  table.Delete = HostDelete;
  table.SetImage = HostSetImage;
  table.SetPosition = HostSetPosition;
  table.SetSize = HostSetSize;
  table.SetLayoutMode = HostSetLayoutMode;
  table.SetColorkey = HostSetColorkey;
  table.Show = HostShow;
  table.Hide = HostHide;
  table.GetInfo = HostGetInfo;
  table.SetClipRegion = HostSetClipRegion;
  table.SetLayer = HostSetLayer;
  /* The table is a local that outlives hostExit at the end of this function, so its address stays
     valid for as long as the host is started. */
  EXPECT(hostInit(&table) == KYX_TRUE);
  /* The host is there now, so this refusal is about the null sink and has a different code from
     the one above. */
  EXPECT(c.KYXOverlayClient_Init_V2(NULL, NULL, &context) == KYX_OVERLAY_RESULT_INVALID);
  EXPECT(c.KYXOverlayClient_Init_V2(&sink, NULL, &context) == KYX_OVERLAY_RESULT_OK);
  EXPECT(c.KYXOverlayClient_CreateOverlay(context, &overlay) == KYX_OVERLAY_RESULT_OK);
  /* The client's number must not be 0, the value the variable started with. */
  EXPECT(overlay != 0 && host.creates == 1);
  EXPECT(c.KYXOverlayClient_SetPosition(context, overlay, 10, -20) == KYX_OVERLAY_RESULT_OK);
  EXPECT(c.KYXOverlayClient_SetSize(context, overlay, 320, 240) == KYX_OVERLAY_RESULT_OK);
  EXPECT(c.KYXOverlayClient_SetLayer(context, overlay, 5) == KYX_OVERLAY_RESULT_OK);
  EXPECT(c.KYXOverlayClient_SetColorkey(context, overlay, 0xFF010203u) == KYX_OVERLAY_RESULT_OK);
  EXPECT(c.KYXOverlayClient_SetClipRegion(context, overlay, clip, 2) == KYX_OVERLAY_RESULT_OK);
  /* A count without an array must be stopped before the host; otherwise clipCount would read 1000
     and not 2 below. */
  EXPECT(c.KYXOverlayClient_SetClipRegion(context, overlay, NULL, 2) == KYX_OVERLAY_RESULT_INVALID);
  EXPECT(c.KYXOverlayClient_SetLayoutMode(context, overlay, 3) == KYX_OVERLAY_RESULT_OK);
  /* Refused as well, so the host must still hold the mode 3 set just before. */
  EXPECT(c.KYXOverlayClient_SetLayoutMode(context, overlay, 7) == KYX_OVERLAY_RESULT_INVALID);
  /* Read from the host's record and not through the client, which shows that the values went all
     the way. */
  EXPECT(host.x == 10 && host.y == -20 && host.width == 320 && host.height == 240);
  EXPECT(host.layer == 5 && host.colorkey == 0xFF010203u && host.clipCount == 2 && host.mode == 3);

  memset(&info, 0, sizeof info);
  /* The caller states the size of its record. 31 is refused, and the same call with the real size
     succeeds. */
  info.size = 31;
  EXPECT(c.KYXOverlayClient_GetInfo_V1(context, overlay, &info) == KYX_OVERLAY_RESULT_INVALID);
  info.size = sizeof info;
  EXPECT(c.KYXOverlayClient_GetInfo_V1(context, overlay, &info) == KYX_OVERLAY_RESULT_OK);
  /* The field y is compared after a cast, since -20 comes back as an unsigned word. */
  EXPECT(info.overlayId == overlay && info.x == 10 && (int32_t)info.y == -20);
  EXPECT(info.width == 320 && info.height == 240 && info.layoutMode == 3);

  /* Four by two pixels of 4 bytes each: a row takes 16 bytes and the image 32, which is the whole
     of the array. */
  EXPECT(c.KYXOverlayClient_Update_V2(context, overlay, pixels, 4, 2, 16, KYX_OVERLAY_FORMAT_BGRX,
                                      0) == KYX_OVERLAY_RESULT_OK);
  /* 0x00112233 lies in memory with its lowest byte first on a little-endian machine, so the first
     byte is 0x33. */
  EXPECT(host.images == 1 && host.firstPixel == 0x33);
  /* The older form of the update must reach the same host function: it raises the image count to
     2, which is read back as hostWord12 below. */
  EXPECT(c.KYXOverlayClient_Update(context, overlay, pixels, 4, 2, 16, KYX_TRUE) ==
         KYX_OVERLAY_RESULT_OK);
  memset(&info2, 0, sizeof info2);
  EXPECT(c.KYXOverlayClient_GetInfo_V2(context, overlay, &info2) == KYX_OVERLAY_RESULT_OK);
  /* The record was zeroed, so the call itself wrote the 2 in size; in this version the caller does
     not set the field beforehand. */
  EXPECT(info2.size == 2 && info2.colorkey == 0xFF010203u && info2.layer == 5);
  EXPECT(info2.hostWord12 == 2 && info2.x == 10);
  /* A user message needs a remote context. */
  EXPECT(c.KYXOverlayClient_SendMsg(context, 0, (const uint8_t*)"x", 1) ==
         KYX_OVERLAY_RESULT_NOT_INITIALIZED);

  EXPECT(c.KYXOverlayClient_DestroyOverlay(context, overlay) == KYX_OVERLAY_RESULT_OK);
  EXPECT(host.deletes == 1);
  /* The overlay's number is no longer known, so the call is refused and the host sees no second
     delete. */
  EXPECT(c.KYXOverlayClient_DestroyOverlay(context, overlay) == KYX_OVERLAY_RESULT_INVALID);
  EXPECT(c.KYXOverlayClient_Exit(context) == KYX_OVERLAY_RESULT_OK);
  /* A context can be left once; after that its number is refused like an unknown one. */
  EXPECT(c.KYXOverlayClient_Exit(context) == KYX_OVERLAY_RESULT_INVALID);
  hostExit();
  /* Neither the client's exit nor the host's may delete the overlay again, so the count is still
     1. */
  EXPECT(host.deletes == 1);
}

/* Works from the outside in: the exports, the query function, each table's layout, refused ids,
   then calls through the tables and finally the overlay. Later parts use tables filled by earlier
   ones, so the order matters. Exit status 2 means the test could not start, 1 that a check failed. */
int main(int argc, char** argv) {
  void* library;
  KYXService_GetQueryInterfaceFn getQueryInterface;
  KYXService_QueryInterfaceInfo info;
  KYXService_ChannelInterface_V4 ch;
  KYXService_LocalJobInterface_V1 job;
  KYXRPC_ChannelObjectInterface_V4 obj;
  KYXRPC_ChannelContextInterface_V2 ctx;
  KYXRPC_VariantInterface_V1 var;
  KYXRPC_StreamDataInterface_V2 stream;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <libkyxService.so>\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  /* POSIX: a data pointer from dlsym converts to a function pointer. */
  *(void**)(&getQueryInterface) = dlsym(library, "KYXService_GetQueryInterface");
  EXPECT(getQueryInterface != NULL);
  /* Everything below depends on this one export, so there is nothing left to check without it. */
  if (getQueryInterface == NULL) return 1;

  /* The tables' functions are reached through the tables only: none of
   * them is visible to the dynamic linker. */
  {
    static const char* const hidden[] = {"KYXService_QueryInterface",
                                         "KYXService_QueryServiceInterface",
                                         "KYXService_GetInterfaceName",
                                         "Channel_ThreadInitialize",
                                         "Channel_Poll",
                                         "Channel_CreateChannelObject",
                                         "ChannelObj_Invoke",
                                         "Context_GetId",
                                         "Variant_Init",
                                         "Variant_SetString",
                                         "StreamData_GetInfo2",
                                         "LocalJob_Request"};
    size_t i;
    for (i = 0; i < sizeof hidden / sizeof hidden[0]; ++i) {
      /* A null result is the good one here. The failure is counted by hand because the message has
         to name the symbol, which EXPECT would print as hidden[i]. */
      if (dlsym(library, hidden[i]) != NULL) {
        fprintf(stderr, "exported but internal: %s\n", hidden[i]);
        ++failures;
      }
    }
  }

  /* The fill makes sure that the version and the pointer checked below were written by the call. */
  memset(&info, 0xA5, sizeof info);
  EXPECT(getQueryInterface("abi_c_test", NULL) == KYX_FALSE);
  EXPECT(getQueryInterface("abi_c_test", &info) == KYX_TRUE);
  EXPECT(info.version == KYX_QUERY_INTERFACE_VERSION);
  EXPECT(info.QueryInterface != NULL);
  /* Must be set before the first CheckTable, which takes no function of its own. */
  query = info.QueryInterface;

  /* Every table at every version. */
  {
    /* The expected slot counts. Within a family they grow with the version, as in 9, 11, 12 and 14
       for the channel tables, so an answer with the wrong version also fails on its size. */
    static const struct {
      GUID id;
      uint32_t version;
      uint32_t slots;
    } rows[] = {
        {IID_KYXService_ChannelInterface_V1, 1, 9},
        {IID_KYXService_ChannelInterface_V2, 2, 11},
        {IID_KYXService_ChannelInterface_V3, 3, 12},
        {IID_KYXService_ChannelInterface_V4, 4, 14},
        {IID_KYXService_LocalJobInterface_V1, 1, 1},
        {IID_KYXRPC_ChannelObjectInterface_V1, 1, 7},
        {IID_KYXRPC_ChannelObjectInterface_V2, 2, 9},
        {IID_KYXRPC_ChannelObjectInterface_V3, 3, 11},
        {IID_KYXRPC_ChannelObjectInterface_V4, 4, 12},
        {IID_KYXRPC_ChannelContextInterface_V1, 1, 17},
        {IID_KYXRPC_ChannelContextInterface_V2, 2, 18},
        {IID_KYXRPC_VariantInterface_V1, 1, 14},
        {IID_KYXRPC_StreamDataInterface_V1, 1, 5},
        {IID_KYXRPC_StreamDataInterface_V2, 2, 8},
    };
    size_t i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      CheckTable(rows[i].id, rows[i].version, rows[i].slots, NULL, 0);
    }
  }
  /* The newest versions are asked for once more, now into typed tables that the rest of the test
     calls through. The cast turns the braced id into a GUID value that can be passed as an
     argument. */
  CheckTable((GUID)IID_KYXService_ChannelInterface_V4, 4, 14, &ch, sizeof ch);
  CheckTable((GUID)IID_KYXService_LocalJobInterface_V1, 1, 1, &job, sizeof job);
  CheckTable((GUID)IID_KYXRPC_ChannelObjectInterface_V4, 4, 12, &obj, sizeof obj);
  CheckTable((GUID)IID_KYXRPC_ChannelContextInterface_V2, 2, 18, &ctx, sizeof ctx);
  CheckTable((GUID)IID_KYXRPC_VariantInterface_V1, 1, 14, &var, sizeof var);
  CheckTable((GUID)IID_KYXRPC_StreamDataInterface_V2, 2, 8, &stream, sizeof stream);
  /* The overlay's part of the chain: the client interface, versions 1 and 2,
   * and the guest's, versions 1 to 3. */
  CheckTable((GUID)IID_KYXOverlay_ClientInterface_V1, 1, 5, NULL, 0);
  /* The longest table checked here: 8 + 18 * 8 = 152 bytes, well within the buffer of CheckTable. */
  CheckTable((GUID)IID_KYXOverlay_ClientInterface_V2, 2, 18, NULL, 0);
  CheckTable((GUID)IID_KYXOverlay_GuestInterface_V1, 1, 11, NULL, 0);
  CheckTable((GUID)IID_KYXOverlay_GuestInterface_V2, 2, 12, NULL, 0);
  {
    KYXOverlay_GuestInterface_V3 guest;
    KYXOverlayGuestSink sink;
    CheckTable((GUID)IID_KYXOverlay_GuestInterface_V3, 3, 15, &guest, sizeof guest);
    /* The reserved entries answer 3; without a guest the others answer 1. */
    EXPECT(guest.reserved13() == 3u && guest.reserved14() == 3u && guest.reserved15() == 3u);
    EXPECT(guest.KYXOverlayGuest_RegisterWindow(1, 0) == KYX_OVERLAY_GUEST_NOT_INITIALIZED);
    EXPECT(guest.KYXOverlayGuest_SendMsg(0, NULL, 0) == KYX_OVERLAY_GUEST_NOT_INITIALIZED);
    EXPECT(guest.KYXOverlayGuest_Init(NULL, NULL) == KYX_OVERLAY_GUEST_INVALID);
    memset(&sink, 0, sizeof sink);
    /* A sink that is present but all zero is refused with the same code as a null one. */
    EXPECT(guest.KYXOverlayGuest_Init(&sink, NULL) == KYX_OVERLAY_GUEST_INVALID);
  }

  /* Refused: an unused number, near misses of the overlay's and another
   * family. */
  {
    /* The near misses share most of their bytes with an accepted id, so a lookup that compares
       just the leading fields would wrongly accept them. */
    static const GUID refused[] = {
        KYX_SERVICE_IID(0x0001),
        /* guest V1 but for the last byte of Data4 */
        {0xa500a600u, 0x0004, 0x81e2, {0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x63}},
        /* client V1 but for the last byte of Data4 */
        {0xa500a600u, 0x0005, 0x81e2, {0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x63}},
        KYX_SERVICE_IID(0x0016),
        {0x12345678u, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}};
    size_t i;
    for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
      unsigned char buffer[64];
      size_t k;
      memset(buffer, 0x5A, sizeof buffer);
      EXPECT(query(&refused[i], buffer) == KYX_FALSE);
      /* A refused query must not write anything, not even a version word, so the whole buffer is
         compared with its fill. */
      for (k = 0; k < sizeof buffer; ++k) EXPECT(buffer[k] == 0x5A);
    }
    EXPECT(query(NULL, &ch) == KYX_FALSE);
    EXPECT(query(&refused[0], NULL) == KYX_FALSE);
  }

  /* Variants through the table. */
  {
    KYX_RPC_VARIANT a, b;
    unsigned char bytes[4] = {1, 2, 3, 4};
    RpcBlob blob = {4, bytes};
    RpcBlob broken = {4, NULL};
    /* Init has to accept memory with any content. If it tried to release an old value first, it
       would follow a garbage pointer here. */
    memset(&a, 0x77, sizeof a);
    EXPECT(var.Variant_Init(&a) == KYX_TRUE);
    EXPECT(a.type == KYX_VT_EMPTY);
    EXPECT(var.Variant_Init(&b) == KYX_TRUE);
    EXPECT(var.Variant_SetString(&a, "text") == KYX_TRUE);
    /* The copy must own its string: the pointers differ while the text is equal, so clearing both
       variants below does not release one block twice. */
    EXPECT(var.Variant_Copy(&b, &a) == KYX_TRUE);
    EXPECT(b.type == KYX_VT_STRING && b.value.str != a.value.str &&
           strcmp(b.value.str, "text") == 0);
    /* Replaces the string held until now. The data pointer must differ from bytes, which is a
       local array that the variant could not release. */
    EXPECT(var.Variant_SetBlob(&a, &blob) == KYX_TRUE);
    EXPECT(a.type == KYX_VT_BLOB && a.value.blob.size == 4 && a.value.blob.data != bytes);
    /* A size of 4 without data is refused, and the old blob is gone as well: the variant ends up
       empty and does not keep its earlier value. */
    EXPECT(var.Variant_SetBlob(&a, &broken) == KYX_FALSE);
    EXPECT(a.type == KYX_VT_EMPTY);
    EXPECT(var.Variant_SetI8(&a, -3) == KYX_TRUE && a.value.i8 == -3);
    EXPECT(var.Variant_SetR4(&a, 1.5f) == KYX_TRUE && a.value.r4 == 1.5f);
    EXPECT(var.Variant_Clear(&a) == KYX_TRUE && var.Variant_Clear(&b) == KYX_TRUE);
    EXPECT(var.Variant_SetUI4(NULL, 1) == KYX_FALSE);
    EXPECT(var.Variant_Copy(NULL, &a) == KYX_FALSE && var.Variant_Copy(&a, NULL) == KYX_FALSE);
  }

  /* The table of bad calls: each returns its failure value and touches
   * nothing. A foreign block that even starts with the handles' tags is as
   * bad as null. */
  {
    uint32_t fake[16];
    size_t i;
    KYX_RPC_VARIANT v;
    char name[8] = "keep";
    uint32_t size = sizeof name;
    uint32_t u = 3;
    KYXRPC_ChannelCtx* newContext = NULL;
    KYXService_ChannelNotifySink sink;
    /* The three tag values repeat through the block: words 0, 1 and 2 end in 55, 56 and 57, word 3
       in 55 again. Whatever offset a tag is read from, it can look plausible, so a tag alone must
       not be enough. */
    for (i = 0; i < 16; ++i) fake[i] = 0x400E1E55u + (uint32_t)(i % 3);
    memset(&sink, 0, sizeof sink);
    var.Variant_Init(&v);
    var.Variant_SetUI4(&v, 9);
    /* The first pass uses null and the second the fake block; both must give the same results. */
    for (i = 0; i < 2; ++i) {
      void* bad = i == 0 ? NULL : (void*)fake;
      KYXService_Channel* c = (KYXService_Channel*)bad;
      KYXRPC_ChannelObj* o = (KYXRPC_ChannelObj*)bad;
      KYXRPC_ChannelCtx* x = (KYXRPC_ChannelCtx*)bad;
      u = 3;
      EXPECT(ch.Channel_ThreadInitialize(c, 0) == KYX_FALSE);
      EXPECT(ch.Channel_ThreadInitialize_V4(c) == 0);
      EXPECT(ch.Channel_GetChannelLocalJobDispatcher(c) == 0);
      /* This refusal does write its output: it becomes all ones, which is -1 when read as a signed
         number. */
      EXPECT(ch.Channel_SwitchToStreamDataMode("tcp", c, &u) == KYX_FALSE && u == 0xFFFFFFFFu);
      EXPECT(obj.Channel_DestroyChannelObject(o) == KYX_FALSE);
      EXPECT(obj.ChannelObj_GetObjectState(o) == -1);
      EXPECT(obj.ChannelObj_GetObjectName(o, name, &size) == KYX_FALSE);
      EXPECT(obj.ChannelObj_CreateContext(o, &newContext) == KYX_FALSE);
      EXPECT(obj.ChannelObj_CreateExtContext(o, 8, &newContext) == KYX_FALSE);
      EXPECT(obj.ChannelObj_DestroyContext(x) == KYX_FALSE);
      EXPECT(obj.ChannelObj_Invoke(o, x, NULL, NULL) == KYX_FALSE);
      EXPECT(obj.ChannelObj_RequestSideChannel(o, KYX_SIDECHANNEL_TCP, "x") == KYX_FALSE);
      /* Set again because the switch call above left all ones in u; this time the refused call
         must leave the value alone. */
      u = 3;
      EXPECT(obj.ChannelObj_GetObjectOptions(o, &u) == KYX_FALSE && u == 3);
      EXPECT(ctx.Context_GetId(x) == 0);
      EXPECT(ctx.Context_GetCommand(x) == 0xFFFFFFFFu);
      EXPECT(ctx.Context_SetCommand(x, 1) == KYX_FALSE);
      EXPECT(ctx.Context_GetNamedCommand(x, name, sizeof name) == KYX_FALSE);
      EXPECT(ctx.Context_SetNamedCommand(x, "n") == KYX_FALSE);
      EXPECT(ctx.Context_GetParamCount(x) == 0);
      EXPECT(ctx.Context_AppendParam(x, &v) == KYX_FALSE);
      EXPECT(ctx.Context_GetParam(x, 0, &v) == KYX_FALSE);
      EXPECT(ctx.Context_AppendNamedParam(x, "n", &v) == KYX_FALSE);
      EXPECT(ctx.Context_GetNamedParam(x, 0, name, sizeof name, &v) == KYX_FALSE);
      /* Failure values differ between the getters: the parameter count above gives 0, while the
         return code and the return value count give all ones. A caller has to test for the one
         that belongs to its call. */
      EXPECT(ctx.Context_GetReturnCode(x) == 0xFFFFFFFFu);
      EXPECT(ctx.Context_SetReturnCode(x, 1) == KYX_FALSE);
      EXPECT(ctx.Context_GetReturnValCount(x) == 0xFFFFFFFFu);
      EXPECT(ctx.Context_AppendReturnVal(x, &v) == KYX_FALSE);
      EXPECT(ctx.Context_GetReturnVal(x, 0, &v) == KYX_FALSE);
      EXPECT(ctx.Context_AppendNamedReturnVal(x, "n", &v) == KYX_FALSE);
      EXPECT(ctx.Context_GetNamedReturnVal(x, 0, name, sizeof name, &v) == KYX_FALSE);
      EXPECT(ctx.Context_SetOps(x, 1, &v) == KYX_FALSE);
    }
    /* The create calls ran twice each, and a refused one must not store a context. */
    EXPECT(newContext == NULL);
    EXPECT(strcmp(name, "keep") == 0 && size == sizeof name);
    /* The refused getters were given v as their output, so it must still be the 9 set before the
       loop. */
    EXPECT(v.type == KYX_VT_UI4 && v.value.ui4 == 9);
    /* Nothing may be written through a foreign handle, so the block is compared word by word with
       its starting pattern. */
    for (i = 0; i < 16; ++i) EXPECT(fake[i] == 0x400E1E55u + (uint32_t)(i % 3));

    /* This thread is no dispatcher. */
    EXPECT(ch.Channel_ThreadUninitialize() == KYX_FALSE);
    /* Neither poll gives a result that could be checked; the point is that both return on a thread
       without a channel. */
    ch.Channel_Poll();
    ch.Channel_TimedPoll(1);
    EXPECT(ch.Channel_RegisterChannelNotifySink(&sink, 0, &u) == KYX_FALSE);
    EXPECT(ch.Channel_UnregisterChannelNotifySink(0) == KYX_FALSE);
    EXPECT(ch.Channel_Connect() == KYX_FALSE);
    EXPECT(ch.Channel_Disconnect() == KYX_FALSE);
    EXPECT(ch.Channel_GetConnectionState() == -1);
    EXPECT(ch.Channel_GetChannelState() == -1);
    EXPECT(ch.Channel_GetSessionType() == -1);
    /* Here u is just a non-null output address. It is smaller than a pointer, so the check relies
       on the call being refused before it stores anything. */
    EXPECT(obj.Channel_CreateChannelObject("o", NULL, NULL, 0, (KYXRPC_ChannelObj**)&u) ==
           KYX_FALSE);
    EXPECT(obj.Channel_IsSideChannelAvailable(KYX_SIDECHANNEL_TCP) == KYX_FALSE);
    EXPECT(obj.ChannelObj_GetObjectStateByName("o") == -1);
    EXPECT(job.LocalJob_Request(12345, NULL, 0) == KYX_FALSE);

    /* Sockets that are not in stream-data mode. */
    {
      /* The sizes start at 7, so the zeros expected below must come from the call. */
      uint32_t header = 7, tail = 7, id = 0, type = 0, command = 0;
      unsigned char headerBuffer[64], tailBuffer[64], message[32];
      uint8_t transformed = 0;
      RpcBlob payload = {0, NULL}, framed = {5, NULL};
      EXPECT(stream.StreamData_GetHeaderTailSize(3, 10, &header, &tail) == KYX_FALSE);
      EXPECT(header == 0 && tail == 0);
      EXPECT(stream.StreamData_GetHeaderTail(3, &id, 1, &payload, headerBuffer, 64, tailBuffer,
                                             64) == KYX_FALSE);
      EXPECT(stream.StreamData_GetMinimalSize(3) == 0);
      memset(message, 0, sizeof message);
      EXPECT(stream.StreamData_GetSize(3, message) == 0);
      EXPECT(stream.StreamData_GetInfo(3, message, &id, &type, &command, &payload) == KYX_FALSE);
      EXPECT(stream.StreamData_GetInfo2(3, message, &id, &type, &command, &transformed, &payload) ==
             KYX_FALSE);
      EXPECT(stream.StreamData_GetStreamData(3, 0, &id, 1, &payload, &framed) == KYX_FALSE);
      /* Freeing: the bytes go and the record is zeroed, yet the answer is 0. */
      EXPECT(stream.StreamData_FreeStreamData(NULL) == KYX_FALSE);
      /* framed still has a null data pointer here, so this is the case with nothing to free. */
      EXPECT(stream.StreamData_FreeStreamData(&framed) == KYX_FALSE);
      /* Allocated with malloc to match the free in the service. */
      framed.data = (uint8_t*)malloc(5);
      framed.size = 5;
      EXPECT(stream.StreamData_FreeStreamData(&framed) == KYX_FALSE);
      EXPECT(framed.data == NULL && framed.size == 0);
    }
    var.Variant_Clear(&v);
  }

  /* Fetches a client table of its own and starts its own host, so it needs just the library and
     the query pointer from main. */
  OverlayRoad(library);

  /* Comes last because the tables point into the library, and their entries must not be called
     once it is unloaded. */
  dlclose(library);
  if (failures == 0) printf("abi_c_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
