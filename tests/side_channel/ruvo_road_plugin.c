/* The sample plugin whose channel objects offer RUVO side channels (side-channel
 * option 0x40), which the sample itself does not: in a Flurn session both
 * ends must offer it before either object may ask for one. */
#define KYX_RUVO_ROAD_OPTIONS 0x40u
#define Channel_CreateChannelObject(name, sink, data, options, out) \
  Channel_CreateChannelObject(name, sink, data, (options) | KYX_RUVO_ROAD_OPTIONS, out)
#include "hosts/plugins/sample/sample_plugin.c"
