// extract: files copied out of the pack under a destination, each checked against its stored
// hash first and written under a temporary name that is renamed into place once whole. A
// name from the pack becomes a path component only when it is safe on every system
// (safe_names.h), and every directory and file below DEST is made from the directory above it,
// refusing a link at each (platform/directory.h): nothing lands outside DEST.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/inspect/inspect_commands.h"
#include "app/inspect/inspect_output.h"
#include "app/inspect/safe_names.h"
#include "pack/chunk_views.h"
#include "platform/directory.h"
#include "repair/inspection/pack_tree.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/sha256.h"
#include "storage/text.h"

namespace app::inspect {

namespace {

using repair::inspection::DisplayPath;
using repair::inspection::TreeItem;
using Path = std::vector<std::u16string>;
// The directories from DEST down to the one a file goes to, held open while it is written.
using Chain = std::vector<std::unique_ptr<platform::Directory>>;

std::string Component(const std::u16string& name) {
    return storage::WideToUtf8(storage::Utf16ToWide(name));
}

std::wstring SystemText(uint32_t error) { return storage::Utf8ToWide(platform::ErrorText(error)); }

// Splits a path given on the command line ("/a/b", "a/b", "a\\b") into its names.
Path RequestedPath(const std::string& text) {
    // Empty names are dropped, so "/a//b/" gives the same two names as "a/b". A lone "/" gives an
    // empty path, which StartsWith accepts as the prefix of every item and so asks for the whole
    // pack.
    Path names;
    std::u16string name;
    for (const char16_t unit : storage::WideToUtf16(storage::Utf8ToWide(text))) {
        if (unit == u'/' || unit == u'\\') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name.push_back(unit);
        }
    }
    // The last name has no separator after it and would otherwise be lost.
    if (!name.empty()) names.push_back(name);
    return names;
}

// Compares whole names, not characters: "a" covers "a/b" but not "ab". The size test comes first,
// so the loop never reads past the end of path.
bool StartsWith(const Path& path, const Path& prefix) {
    if (prefix.size() > path.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (path[i] != prefix[i]) return false;
    }
    return true;
}

class Extractor {
  public:
    Extractor(storage::ChunkStorage& storage, platform::Directory& destination,
              platform::Console& console, InspectProgress& progress, uint64_t totalBytes)
        : storage_(storage),
          destination_(destination),
          console_(console),
          progress_(progress),
          totalBytes_(totalBytes) {}

    void SetTotalBytes(uint64_t totalBytes) { totalBytes_ = totalBytes; }

    // The directory for names under DEST, made where missing, each opened from the one above
    // it; chain holds them open meanwhile. Null (reported) when a name is refused or something
    // other than a directory stands in the way.
    platform::Directory* Directory(const Path& names, Chain* chain) {
        platform::Directory* at = &destination_;
        Path walked;
        for (const std::u16string& name : names) {
            walked.push_back(name);
            if (!Usable(walked, name)) return nullptr;
            const std::string component = Component(name);
            std::unique_ptr<platform::Directory> next;
            const uint32_t error = at->OpenOrMakeDirectory(component, &next);
            if (error != 0) {
                switch (at->KindOf(component)) {
                    case platform::EntryKind::Link:
                        Refuse(walked, L"a link stands in its place in the destination");
                        return nullptr;
                    case platform::EntryKind::File:
                    case platform::EntryKind::Other:
                        Refuse(walked, L"something other than a directory stands in its place");
                        return nullptr;
                    default:
                        Refuse(walked, L"cannot create the directory (" + SystemText(error) + L")");
                        return nullptr;
                }
            }
            at = next.get();
            chain->push_back(std::move(next));
        }
        return at;
    }

    // Copies the file chunk at offset to the file named path.back() in the directory of
    // the rest of path.
    void File(const Path& path, uint64_t offset) {
        const Path parent(path.begin(), path.end() - 1);
        Chain chain;
        if (!Usable(path, path.back())) return;
        platform::Directory* directory = Directory(parent, &chain);
        if (directory == nullptr) return;
        std::wstring why;
        const pack::FileView file = repair::inspection::CheckedFile(storage_, offset, &why);
        if (!file.Chunk()) {
            Damaged(path, L"no longer readable (" + why + L"); not extracted");
            return;
        }
        if (!file.Fits() || pack::TagOf(file.Chunk()) != pack::kTagFile) {
            Damaged(path, L"no longer a whole file chunk; not extracted");
            return;
        }
        Write(path, *directory, file);
    }

    // A problem of the pack found before any file was written: one line, one damaged item.
    void Damaged(const std::wstring& line) {
        ++damaged_;
        WriteError(console_, line);
    }
    // Something asked for or found that is not written, for a reason outside the pack's data.
    void NotWritten(const std::wstring& line) {
        ++failed_;
        WriteError(console_, line);
    }

    void Summary(const std::wstring& destination) {
        WriteLine(console_,
                  fmt::format(L"Extracted {} files ({} bytes) to {}; {} refused, {} "
                              L"damaged, {} not written",
                              written_, writtenBytes_, destination, refused_, damaged_, failed_));
    }
    bool AllWritten() const { return refused_ == 0 && damaged_ == 0 && failed_ == 0; }
    bool Written(uint64_t offset) const { return writtenOffsets_.count(offset) != 0; }

  private:
    bool Usable(const Path& path, const std::u16string& name) {
        const std::wstring why = RefusalOf(name);
        if (why.empty()) return true;
        return Refuse(path, L"refused name (" + why + L"); not extracted");
    }

    // Always returns false, so that a caller can report and give up in one statement.
    bool Refuse(const Path& path, const std::wstring& why) {
        // A refused directory is reported once, however many files lie under it.
        if (reported_.insert(path).second) {
            ++refused_;
            WriteError(console_, DisplayPath(path) + L": " + why);
        }
        return false;
    }

    // Counts each call, unlike Refuse, which counts a path once.
    void Damaged(const Path& path, const std::wstring& why) {
        ++damaged_;
        WriteError(console_, DisplayPath(path) + L": " + why);
    }

    void Failed(const Path& path, const std::wstring& why) {
        ++failed_;
        WriteError(console_, DisplayPath(path) + L": " + why);
    }

    // The data goes out through a buffer that is hashed as it is filled: what is written is
    // what was checked, even when another program changes the pack meanwhile. It goes to a
    // file made new under a temporary name, renamed into place once whole.
    void Write(const Path& path, platform::Directory& directory, const pack::FileView& file) {
        const std::string target = Component(path.back());
        const std::string partial = Component(u"." + path.back() + u".trovemend-part");
        switch (directory.KindOf(target)) {
            case platform::EntryKind::Link:
                Refuse(path, L"a link stands in its place in the destination");
                return;
            case platform::EntryKind::Directory:
            case platform::EntryKind::Other:
                Refuse(path, L"something other than a file stands in its place");
                return;
            default:
                break;
        }
        // What an earlier, stopped extraction left, or a link planted there: the name is
        // removed (a link itself, never what it names) and the file made anew.
        const platform::EntryKind left = directory.KindOf(partial);
        if (left == platform::EntryKind::File || left == platform::EntryKind::Link) {
            directory.RemoveFile(partial);
        }
        // Registered before the file is made, so that an interrupt never leaves it behind.
        const RemovedIfInterrupted partialGuard(directory.PathOf(partial));
        std::unique_ptr<platform::NewFile> out;
        if (const uint32_t error = directory.CreateNewFile(partial, &out); error != 0) {
            Failed(path, L"cannot write it under the destination (" + SystemText(error) + L")");
            return;
        }
        storage::Sha256 sha;
        std::vector<char> buffer(kCopyPiece);
        uint32_t error = 0;
        for (uint32_t done = 0; done < file.DataSize() && error == 0;) {
            const uint32_t piece = std::min(kCopyPiece, file.DataSize() - done);
            std::memcpy(buffer.data(), file.Data() + done, piece);
            sha.Update(buffer.data(), piece);
            error = out->Write(buffer.data(), piece);
            done += piece;
            ShowProgress(done);
        }
        if (const uint32_t closing = out->Close(); error == 0) error = closing;
        if (error != 0) {
            directory.RemoveFile(partial);
            Failed(path, L"cannot write it under the destination (" + SystemText(error) + L")");
            return;
        }
        pack::Digest hash;
        sha.Final(hash.data());
        if (hash != file.StoredHash()) {
            directory.RemoveFile(partial);
            Damaged(path, L"its data does not match its stored hash; not extracted");
            return;
        }
        if (const uint32_t renamed = directory.Rename(partial, target); renamed != 0) {
            directory.RemoveFile(partial);
            Failed(path, L"cannot put it in place (" + SystemText(renamed) + L")");
            return;
        }
        ++written_;
        writtenOffsets_.insert(file.Position());
        writtenBytes_ += file.DataSize();
        ShowProgress(0);
    }

    // Progress over every byte to extract, shown within a large file as well.
    void ShowProgress(uint64_t ofThisFile) {
        if (totalBytes_ == 0) return;
        progress_.Show(L"Extracting files...", static_cast<double>(writtenBytes_ + ofThisFile) /
                                                   static_cast<double>(totalBytes_));
    }

    static constexpr uint32_t kCopyPiece = 1u << 20;

    storage::ChunkStorage& storage_;
    platform::Directory& destination_;
    platform::Console& console_;
    InspectProgress& progress_;
    uint64_t totalBytes_;
    std::set<Path> reported_;
    std::set<uint64_t> writtenOffsets_;
    uint64_t written_ = 0;
    uint64_t writtenBytes_ = 0;
    uint64_t refused_ = 0;
    uint64_t damaged_ = 0;
    uint64_t failed_ = 0;
};

}  // namespace

int RunExtract(const InspectArguments& arguments, platform::Console& console) {
    const std::wstring shown = storage::Utf8ToWide(arguments.pack);
    std::unique_ptr<storage::ChunkStorage> storage;
    try {
        storage = storage::CreateStorageAlongsideWriters(shown, arguments.pack);
    } catch (const File::FileNotFound& error) {
        WriteError(console, OpenFailure(shown, error));
        return kExitUnusable;
    }

    std::unique_ptr<platform::Directory> destination;
    if (platform::OpenDirectoryPath(arguments.destination, true, &destination) != 0) {
        WriteError(console, L"Cannot extract to " + storage::Utf8ToWide(arguments.destination) +
                                L": not a directory that can be created or written");
        return kExitUnusable;
    }

    InspectProgress progress(console);
    repair::inspection::TreeListing listing;
    // Why the tree could not be read at all (empty: it could).
    std::wstring noTree;
    try {
        listing = repair::inspection::ReadTree(*storage, false, [&](double fraction) {
            progress.Show(L"Reading the tree...", fraction);
        });
        if (listing.rootMissing) {
            noTree = L"has no root directory that can be read: " + listing.problems.front();
            listing.problems.clear();
        }
    } catch (const File::InvalidPackFormat&) {
        noTree = L"is not a supported pack file";
    } catch (const std::exception& caught) {
        progress.Clear();
        WriteError(console, L"Cannot read " + shown + L": " + storage::Utf8ToWide(caught.what()));
        return kExitUnusable;
    }
    progress.Clear();
    if (!noTree.empty()) {
        if (!arguments.salvage) {
            WriteError(console, SalvageAdvice(shown, noTree));
            return kExitUnusable;
        }
        // Not an item left out: what the search finds is all there is to find.
        WriteLine(console, shown + L" " + noTree + L"; searching the whole file for intact files.");
    }

    Extractor extractor(*storage, *destination, console, progress, 0);
    for (const std::wstring& problem : listing.problems) {
        extractor.Damaged(L"problem: " + problem);
    }

    // What was asked for: everything, or the items at or under each given path.
    std::vector<const TreeItem*> chosen;
    std::vector<bool> matched(arguments.paths.size(), false);
    uint64_t totalBytes = 0;
    for (const TreeItem& item : listing.items) {
        bool take = arguments.paths.empty();
        for (size_t i = 0; i < arguments.paths.size(); ++i) {
            if (StartsWith(item.path, RequestedPath(arguments.paths[i]))) {
                take = true;
                matched[i] = true;
            }
        }
        if (!take) continue;
        chosen.push_back(&item);
        if (!item.isDirectory) totalBytes += item.size;
    }
    for (size_t i = 0; i < arguments.paths.size(); ++i) {
        if (!matched[i]) {
            extractor.NotWritten(storage::Utf8ToWide(arguments.paths[i]) + L": not in the pack");
        }
    }

    std::vector<repair::inspection::IntactFile> found;
    std::vector<repair::inspection::IntactFile> foundDamaged;
    if (arguments.salvage) {
        try {
            found = repair::inspection::FindIntactFiles(
                *storage,
                [&](double fraction) { progress.Show(L"Searching for intact files...", fraction); },
                &foundDamaged);
        } catch (const std::exception& caught) {
            progress.Clear();
            extractor.Damaged(L"The search for intact files stopped: " +
                              storage::Utf8ToWide(caught.what()));
        }
        progress.Clear();
        for (const repair::inspection::IntactFile& file : found) totalBytes += file.size;
    }

    if (!noTree.empty() && found.empty() && foundDamaged.empty()) {
        WriteError(console, L"No file chunk could be found in " + shown + L".");
        return kExitUnusable;
    }

    extractor.SetTotalBytes(totalBytes);
    for (const TreeItem* item : chosen) {
        if (item->isDirectory) {
            Chain chain;
            extractor.Directory(item->path, &chain);
        } else {
            extractor.File(item->path, item->offset);
        }
    }
    auto unreachablePath = [](const repair::inspection::IntactFile& file) {
        return Path{u"unreachable", storage::WideToUtf16(std::to_wstring(file.offset)), file.name};
    };
    // What the tree could not give back, under a name of its own or refused, the search does:
    // every intact file chunk not yet written.
    std::set<uint64_t> reached;
    std::set<uint64_t> asked;
    for (const TreeItem& item : listing.items) {
        if (!item.isDirectory) reached.insert(item.offset);
    }
    for (const TreeItem* item : chosen) {
        if (!item->isDirectory) asked.insert(item->offset);
    }
    for (const repair::inspection::IntactFile& file : found) {
        if (extractor.Written(file.offset)) continue;
        // A file of the tree that was not asked for stays out.
        if (reached.count(file.offset) != 0 && asked.count(file.offset) == 0) continue;
        // Its own name was refused already; under unreachable/ it would be refused again.
        if (reached.count(file.offset) != 0 && !RefusalOf(file.name).empty()) continue;
        extractor.File(unreachablePath(file), file.offset);
    }
    // Without a tree, a whole file chunk whose data does not match is most likely one of its
    // files; beside a tree it is as likely an old remnant in free space, and no loss.
    for (const repair::inspection::IntactFile& file : foundDamaged) {
        if (noTree.empty() || reached.count(file.offset) != 0) continue;
        extractor.Damaged(DisplayPath(unreachablePath(file)) +
                          L": its data does not match its stored hash; not extracted");
    }
    progress.Clear();
    extractor.Summary(storage::Utf8ToWide(arguments.destination));
    return extractor.AllWritten() ? kExitClean : kExitProblems;
}

}  // namespace app::inspect
