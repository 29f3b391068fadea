// list: the directory tree as the pack's entries reach it, read in place.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <memory>

#include "app/inspect/inspect_commands.h"
#include "app/inspect/inspect_output.h"
#include "app/inspect/json_text.h"
#include "repair/inspection/pack_tree.h"
#include "storage/chunk_storage.h"
#include "storage/errors.h"
#include "storage/text.h"

namespace app::inspect {

namespace {

using repair::inspection::TreeItem;

// Puts a slash before each name, so "a" and "b" give "/a/b" and an empty path gives an empty
// string. Escaping comes after the join; the slash keeps a lone surrogate ending one name from
// pairing with one that starts the next.
std::string JsonPath(const std::vector<std::u16string>& path) {
    std::u16string joined;
    for (const std::u16string& name : path) joined += u"/" + name;
    return JsonString(joined);
}

// The names array keeps what the joined path loses: a single name "a/b" and the two names "a" and
// "b" both have the path "/a/b", but differ in names.
std::string JsonLine(const TreeItem& item) {
    std::string names = "[";
    for (size_t i = 0; i < item.path.size(); ++i) {
        if (i != 0) names += ",";
        names += JsonString(item.path[i]);
    }
    names += "]";
    if (item.isDirectory) {
        // For a directory, size is the number of entries, not bytes. Doubled braces are how fmt
        // writes a literal one.
        return fmt::format(
            "{{\"type\":\"directory\",\"path\":{},\"names\":{},\"entries\":{},\"offset\":{}}}",
            JsonPath(item.path), names, item.size, item.offset);
    }
    return fmt::format(
        "{{\"type\":\"file\",\"path\":{},\"names\":{},\"size\":{},\"offset\":{},"
        "\"hash\":\"{}\"}}",
        JsonPath(item.path), names, item.size, item.offset, item.hashRight ? "right" : "wrong");
}

std::wstring TextLine(const TreeItem& item) {
    const std::wstring path = repair::inspection::DisplayPath(item.path);
    if (item.isDirectory) return fmt::format(L"{}/  ({} entries)", path, item.size);
    return fmt::format(L"{}  {} bytes  {}", path, item.size,
                       item.hashRight ? L"hash right" : L"HASH WRONG");
}

}  // namespace

// The whole tree is read before the first item is written, so a read that throws leaves standard
// output without a partial listing.
int RunList(const InspectArguments& arguments, platform::Console& console) {
    const std::wstring shown = storage::Utf8ToWide(arguments.pack);
    repair::inspection::TreeListing listing;
    try {
        std::unique_ptr<storage::ChunkStorage> storage =
            storage::CreateStorageAlongsideWriters(shown, arguments.pack);
        // Lives only inside the try block: its destructor blanks the status line before a handler
        // writes its error or the items are printed.
        InspectProgress progress(console);
        listing = repair::inspection::ReadTree(*storage, true, [&](double fraction) {
            progress.Show(L"Reading the tree...", fraction);
        });
    } catch (const File::InvalidPackFormat&) {
        WriteError(console, SalvageAdvice(shown, L"is not a supported pack file"));
        return kExitUnusable;
    } catch (const File::FileNotFound& error) {
        WriteError(console, OpenFailure(shown, error));
        return kExitUnusable;
    } catch (const std::exception& error) {
        WriteError(console, L"Cannot list " + shown + L": " + storage::Utf8ToWide(error.what()));
        return kExitUnusable;
    }
    if (listing.rootMissing) {
        // front() needs at least one entry, so ReadTree must report a problem whenever it sets
        // rootMissing.
        WriteError(console, SalvageAdvice(shown, L"has no root directory that can be read: " +
                                                     listing.problems.front()));
        return kExitUnusable;
    }
    bool allRight = listing.problems.empty();
    for (const TreeItem& item : listing.items) {
        if (arguments.json) {
            console.Write(platform::Stream::Out, JsonLine(item) + "\n");
        } else {
            console.Write(platform::Stream::Out, storage::WideToUtf8(TextLine(item)) + "\n");
        }
        // One wrong hash is enough for kExitProblems even when problems is empty; the remaining
        // items are still printed.
        allRight = allRight && item.hashRight;
    }
    // Flushed before the problems go to the error stream, so on a shared terminal they follow the
    // items.
    console.Flush(platform::Stream::Out);
    for (const std::wstring& problem : listing.problems) {
        WriteError(console, L"problem: " + problem);
    }
    return allRight ? kExitClean : kExitProblems;
}

}  // namespace app::inspect
