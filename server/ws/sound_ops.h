#pragma once
// SOUND_PLAY: a member of a voice room (a channel's or a call's) plays a pack sound to
// everybody in that room. The checks and the limiter are the packs area's.
namespace qirova::ws {

void RegisterSoundOps();

}  // namespace qirova::ws
