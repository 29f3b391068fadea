// The error family of the whole tool. Every error is a std::runtime_error thrown by value;
// a fixed-text error carries only numbers, a composed one owns its message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class BasicRuntimeError : public std::runtime_error {
  public:
    explicit BasicRuntimeError(const char* text) : std::runtime_error(text) {}
};

class RuntimeError : public BasicRuntimeError {
  public:
    explicit RuntimeError(std::string message);
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

namespace File {

class CannotMapFile : public RuntimeError {
  public:
    CannotMapFile(const char* step, uint32_t errorCode, uint64_t offset, uint64_t size);
    uint64_t offset;
};

class FileNotFound : public RuntimeError {
  public:
    FileNotFound(std::string path, uint32_t errorCode);
    std::string path;
    uint32_t errorCode;
};

class TriedToWriteReadOnly : public BasicRuntimeError {
  public:
    TriedToWriteReadOnly();
};

class InvalidPackFormat : public BasicRuntimeError {
  public:
    explicit InvalidPackFormat(uint32_t version);
    uint32_t version;
};

class RunReclamation : public BasicRuntimeError {
  public:
    explicit RunReclamation(uint64_t offset);
    uint64_t offset;
};

class CorruptPackFile : public BasicRuntimeError {
  public:
    CorruptPackFile();
};

class OutOfDiskSpace : public BasicRuntimeError {
  public:
    OutOfDiskSpace();
};

class ZeroByteFileMap : public BasicRuntimeError {
  public:
    ZeroByteFileMap();
};

// A write-back or a wait for one failed: the disk may hold none of what it covered, and the
// storage writes nothing after it.
class CannotWriteToDisk : public RuntimeError {
  public:
    explicit CannotWriteToDisk(uint32_t errorCode);
    uint32_t errorCode;
};

// Full compaction met a chunk it cannot place. A plain runtime error, as it always was; its
// own type only lets a caller tell it from the others.
class CompactionFailed : public std::runtime_error {
  public:
    CompactionFailed();
};

// A new chunk whose region no 32-bit chunk length could describe; the text says which.
class CannotAllocateChunk : public std::runtime_error {
  public:
    explicit CannotAllocateChunk(const std::string& refusal) : std::runtime_error(refusal) {}
};

}  // namespace File

namespace Utility {

// Deliberately outside BasicRuntimeError: a handler for pack errors never swallows it.
class CommandLineFormatIncorrect : public std::runtime_error {
  public:
    explicit CommandLineFormatIncorrect(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Utility
