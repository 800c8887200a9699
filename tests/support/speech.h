// Real speech made at test time: espeak-ng speaks a few sentences, ffmpeg
// puts about a second of silence after each and repeats the whole for a
// longer recording. Made once per process and copied into the directory a
// test asks for. argv only, never a shell; failures throw vux::Error.
#pragma once

#include <string>
#include <vector>

#include "support/fake_gemini.h"

namespace vux::testsupport::speech {

// The sentences spoken, in order, in every repeat.
const std::vector<std::string>& Sentences();

// Mono speech audio, the sentences `repeats` times over; the codec follows
// the name's extension (".wav" PCM, ".m4a" AAC, ".mp3" MP3).
std::string Audio(const std::string& dir, int repeats = 1, const std::string& name = "speech.m4a");

// What the speech-to-text model hears in one repeat: the three sentences
// with evenly timed words (0.1-2.4 s, 3.8-6.2 s, 7.5-9.8 s), the second by
// another voice; with more repeats the same again, each repeat later by the
// length of one.
GeminiReply TranscriptionReply(int repeats = 1);

// The length of one repeat in seconds (the sentences and their silences).
double RepeatSeconds();

// A small 320x180 H.264 video with the speech as its AAC sound track.
std::string Video(const std::string& dir, int repeats = 1, const std::string& name = "speech.mp4");

// The loudest level (dB) of the file between two times, from ffmpeg's
// volumedetect; -91 or lower is digital silence.
double MaxVolume(const std::string& path, double start, double end);

}  // namespace vux::testsupport::speech
