// The send path of FEC sockets. Rows are not sent yet: an established
// connection answers with bare acknowledgements.
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_socket_internal.h"

void FECSocketSendAckOrRow(FECSocket* s) {
  FECSocketSendCtl(s, s->sndNxt, s->rcvNxt, kFECFlagACK);
}

void FECSocketQueueFin(FECSocket*) {}

bool FECSocketHasOutstanding(const FECSocket* s) {
  return s->sndUna != s->sndNxt;
}
