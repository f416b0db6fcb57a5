// JPEG (libjpeg-turbo) and 16-bit TIFF (libtiff) for the scanner programs,
// and a file writer that never leaves a partial file under a final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tollvane::imaging {

// Decodes one JPEG image to packed 8-bit RGB (rows of width × 3 bytes, top
// first). Returns false with a message for anything that is not a complete
// decodable JPEG; never aborts the process.
bool DecodeJpegRgb(const uint8_t* data, std::size_t size, int& width, int& height,
                   std::vector<uint8_t>& rgb, std::string& error);

// Encodes packed 8-bit RGB as a baseline JPEG. quality is libjpeg's 1..100
// scale (a 0..1 compression factor f maps to round(f × 100)).
bool EncodeJpegRgb(const uint8_t* rgb, int width, int height, int quality,
                   std::vector<uint8_t>& out, std::string& error);

// Supplies rows [firstRow, firstRow + rowCount) of packed 8-bit RGB, one
// after the other; the pointer must stay valid until the next call.
// nullptr stops the encoding.
using JpegRowSource = std::function<const uint8_t*(int firstRow, int rowCount)>;

// The same encoding as EncodeJpegRgb (same bytes), with the rows asked for
// in order, bandRows at a time (the last band may be shorter), so that a
// picture made on the fly never has to exist whole.
bool EncodeJpegRgbRows(int width, int height, int quality, int bandRows,
                       const JpegRowSource& rows, std::vector<uint8_t>& out,
                       std::string& error);

// Writes a TIFF of 3 samples × 16 bits per pixel, no compression, to an
// open file descriptor (which stays open). rgb16 holds native-order 16-bit
// samples, rows of width × 3 samples.
bool WriteTiff48(int fd, const char* name, const uint16_t* rgb16, int width, int height,
                 std::string& error);

// Reads a TIFF of 3 × 8 or 3 × 16 bits per pixel into 16-bit samples (tests
// and tools only).
bool ReadTiff48(const std::string& path, int& width, int& height, std::vector<uint16_t>& rgb16,
                std::string& error);

// Opens a folder for the *at calls, walking the path one component at a
// time so that paths of any length are tested in full. Returns a descriptor
// (close it) or -1 with a message when the path does not name a folder.
int OpenFolder(const std::string& path, std::string& error);

// A file written under a hidden temporary name in the destination folder
// and given its final name only when complete. publish() never replaces an
// existing file: it fails with exists() true, and the caller may try another
// name.
class AtomicFile {
public:
    explicit AtomicFile(int folderFd);
    ~AtomicFile();  // removes the temporary file if it was not published
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& tempName() const { return temp_; }
    const std::string& error() const { return error_; }
    bool exists() const { return exists_; }

    bool write(const uint8_t* data, std::size_t size);
    // Flushes to disk and gives the file the name (relative to the folder).
    bool publish(const std::string& name);

private:
    int folder_ = -1;
    int fd_ = -1;
    bool published_ = false;
    bool exists_ = false;
    std::string temp_;
    std::string error_;
};

}  // namespace tollvane::imaging
