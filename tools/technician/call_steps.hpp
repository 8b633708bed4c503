#pragma once
// The technician's chat and call steps, expanded into plain sends and waits:
//   chat:TEXT                 a chat line (everything after the first colon; "\," a comma,
//                             "\\" a backslash), its UTF-8 sent as it is
//   invite:audio|video|both   a call invitation
//   media:MIC:CAM             the technician's media state (0 or 1 each)
//   record:full|call|off      a recording announcement, or its end
//   audio:MS[:HZ]             MS ms of a tone (440 Hz by default) as ADPCM chunks of 640 samples,
//                             one every 40 ms
//   video:N                   N 320x240 camera pictures, ten a second
//   bad-audio, bad-video      an audio block that does not decode; a picture whose JPEG is
//                             larger than it declares
//   until-chat:TEXT           waits until the host has sent the chat line TEXT, byte for byte
//   until-media:MIC:CAM       waits until the host has announced this media state
// and the printing of the call messages the host sends.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer.hpp"

namespace telvano::technician::call_steps {

// Nothing when `item` is not a call step; an empty text when it is and was appended to `steps`;
// else the reason it does not parse.
std::optional<std::string> parse(std::string_view item, std::vector<Step>& steps);

// Prints a received chat or media-state message and returns the line printed; none for any
// other message.
std::optional<std::string> print(const core::SessionMessage& message);

}  // namespace telvano::technician::call_steps
