// The chunk scan's search for where a chunk could begin inside a damaged run: the next
// position whose tag field holds a recognised tag, found many positions at a time. It finds
// exactly the positions that testing every position in turn would find.
#pragma once

#include <cstddef>
#include <cstdint>

namespace repair {

// Whether the four bytes at tag are the tag of a directory, a file or a free chunk. The
// header's tag is not among them: the header is never scanned.
bool IsRecognisedTagAt(const uint8_t* tag);

// The first of count positions whose tag field holds a recognised tag, or count when none
// does. tags is the tag field of the first position; position i's tag field is tags + i, so
// the search reads tags[0, count + 3).
size_t FindRecognisedTag(const uint8_t* tags, size_t count);

}  // namespace repair
