// Word from an Office reader to the loader that called its extractor.
#pragma once

namespace ai {

// A reader refused the file it was given as too costly to read on this
// machine (too large, or packed to be so). Extractors run on their caller's
// thread, so the loader learns of it from the extractor that it has just
// called: for a local model, such a file is not sent away either.
void note_costly_refusal();

// Whether a reader refused its file so since the last call on this thread;
// forgets it.
bool take_costly_refusal();

}  // namespace ai
