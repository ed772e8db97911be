/*
 * Clears the caller's storage before filling it, so nothing stale survives; the record form resets
 * its record and then fills the embedded table through the table form.
 */
#include "service/asock_chan_loader.h"

#include <cstring>

#include "foundation/log.h"
#include "sidechannel/asock_chan_table.h"

namespace kyx {

bool PCoIPUtils_LoadASockChan(bool server, VChanInterface* table) {
  if (table == nullptr) return false;
  std::memset(table, 0, sizeof *table);
  KYX_LOG(kLogDebug, "PCoIPUtils_LoadASockChan()",
          server ? "Initializing ayncSocket server channel interface\n"
                 : "Initializing ayncSocket client channel interface\n");
  *table = server ? AsockChanServerTable() : AsockChanClientTable();
  return true;
}

bool PCoIPUtils_LoadASockChan(bool server, PCoIPVChanAPI* record) {
  if (record == nullptr) return false;
  PCoIPVChanAPI::Reset(record);
  // The result can be ignored: the only failure is a null table, and this address is not null.
  PCoIPUtils_LoadASockChan(server, &record->vchan);
  record->wholeNames = true;
  return true;
}

}  // namespace kyx
