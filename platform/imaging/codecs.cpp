/*
 * Wraps libjpeg and libtiff for in-memory JPEG decoding and encoding and for 48-bit RGB TIFF
 * files, and adds directory and atomic-file helpers for saving results. Both JPEG paths route
 * libjpeg errors back to a setjmp in the caller, so each function cleans up and returns false with
 * the library's message. The TIFF paths install error handlers only for the call's duration and
 * report the last message captured. OpenFolder yields a directory descriptor that an AtomicFile
 * then uses. The AtomicFile creates a hidden temporary file, fills it through write, and publishes
 * it under a final name that is never overwritten.
 */
#include "platform/imaging/codecs.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <tiffio.h>

namespace tollvane::imaging {

namespace {

// mgr must stay the first member. libjpeg only knows cinfo->err, and onJpegError casts that
// pointer back to the whole struct to reach jump and message.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Installed as error_exit, which must not return. It formats the message and jumps back to the
// setjmp in the decoding or encoding function.
void onJpegError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Corrupt-data warnings would otherwise print to stderr and yield a picture
// with grey blocks; a frame that is not clean is refused.
void onJpegWarning(j_common_ptr cinfo, int level) {
    // libjpeg passes -1 for warnings and 0 or more for trace messages. Only warnings become
    // errors; trace messages are dropped.
    if (level < 0) onJpegError(cinfo);
}

}  // namespace

bool DecodeJpegRgb(const uint8_t* data, std::size_t size, int& width, int& height,
                   std::vector<uint8_t>& rgb, std::string& error) {
    if (data == nullptr || size < 4) {
        error = "no JPEG data";
        return false;
    }
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onJpegError;
    err.mgr.emit_message = onJpegWarning;
    // setjmp returns non-zero only after onJpegError jumps back here. The decompressor is then
    // destroyed, and width and height stay unchanged.
    if (setjmp(err.jump)) {
        error = err.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Set between reading the header and starting decompression, so the output is three bytes per
    // pixel whatever the source colour space.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int w = static_cast<int>(cinfo.output_width);
    const int h = static_cast<int>(cinfo.output_height);
    rgb.resize(static_cast<std::size_t>(w) * h * 3);
    // Each scanline is decoded straight into its own place in rgb, one row per call.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    width = w;
    height = h;
    return true;
}

bool EncodeJpegRgb(const uint8_t* rgb, int width, int height, int quality,
                   std::vector<uint8_t>& out, std::string& error) {
    if (rgb == nullptr) {
        error = "empty picture";
        return false;
    }
    // The whole picture is one band: its rows are handed over in place.
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    // The source ignores the count and returns row first of the caller's buffer. With a band of
    // height rows it is asked only once, for row 0.
    return EncodeJpegRgbRows(
        width, height, quality, height,
        [&](int first, int) { return rgb + static_cast<std::size_t>(first) * stride; }, out,
        error);
}

bool EncodeJpegRgbRows(int width, int height, int quality, int bandRows,
                       const JpegRowSource& rows, std::vector<uint8_t>& out,
                       std::string& error) {
    if (width < 1 || height < 1) {
        error = "empty picture";
        return false;
    }
    if (bandRows < 1 || !rows) {
        error = "no rows to encode";
        return false;
    }
    // A band larger than the picture is clamped, so pointers never has more entries than there are
    // rows.
    const int band = bandRows < height ? bandRows : height;
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    std::vector<JSAMPROW> pointers(static_cast<std::size_t>(band));
    jpeg_compress_struct cinfo{};
    JpegError err{};
    // jpeg_mem_dest allocates the output with malloc and updates buffer and length, which is why
    // every exit frees it with std::free.
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onJpegError;
    // Any libjpeg call below can jump here. The partial output buffer is freed along with the
    // compressor.
    if (setjmp(err.jump)) {
        error = err.message;
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &length);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    bool made = true;
    while (made && cinfo.next_scanline < cinfo.image_height) {
        const int first = static_cast<int>(cinfo.next_scanline);
        // Each pass asks for at most band rows, starting at next_scanline; height 10 with band 4
        // asks for (0, 4), (4, 4) and (8, 2). The source must return count contiguous rows of
        // width × 3 bytes, or null to stop.
        const int count = height - first < band ? height - first : band;
        const uint8_t* band = rows(first, count);
        made = band != nullptr;
        // Row pointers use the same stride. The cast only satisfies JSAMPROW's non-const type.
        for (int r = 0; made && r < count; ++r)
            pointers[static_cast<std::size_t>(r)] = const_cast<uint8_t*>(band) + stride * r;
        // A memory destination never suspends, but the count taken is what
        // moves next_scanline; anything left is asked for again.
        if (made) jpeg_write_scanlines(&cinfo, pointers.data(), static_cast<JDIMENSION>(count));
    }
    // A null band stops the loop, and the compressor is discarded without finishing, so no partial
    // JPEG is returned.
    if (!made) {
        error = "the picture's rows could not be made";
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_finish_compress(&cinfo);
    // length is final only after jpeg_finish_compress has flushed the last bytes into buffer.
    out.assign(buffer, buffer + length);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return true;
}

namespace {
// libtiff's handlers are process-wide, but the captured text is per thread, so each call reads
// only messages raised on its own thread.
thread_local std::string tiffMessage;
void onTiffError(const char* module, const char* fmt, va_list ap) {
    char text[512];
    // Messages longer than the 512-byte buffer are cut.
    std::vsnprintf(text, sizeof text, fmt, ap);
    tiffMessage = std::string(module ? module : "tiff") + ": " + text;
}
// Warnings are discarded.
void onTiffWarning(const char*, const char*, va_list) {}

struct TiffHandlers {
    TIFFErrorHandler error, warning;
    // Installs the capturing handlers for one call and restores the previous ones in the
    // destructor. The message is cleared first, so an earlier call's text is never reported.
    TiffHandlers() {
        tiffMessage.clear();
        error = TIFFSetErrorHandler(onTiffError);
        warning = TIFFSetWarningHandler(onTiffWarning);
    }
    ~TiffHandlers() {
        TIFFSetErrorHandler(error);
        TIFFSetWarningHandler(warning);
    }
};
}  // namespace

bool WriteTiff48(int fd, const char* name, const uint16_t* rgb16, int width, int height,
                 std::string& error) {
    if (rgb16 == nullptr || width < 1 || height < 1) {
        error = "empty picture";
        return false;
    }
    // libtiff closes the descriptor it was given; give it its own.
    const int own = ::dup(fd);
    if (own < 0) {
        error = std::strerror(errno);
        return false;
    }
    TiffHandlers handlers;
    TIFF* tif = TIFFFdOpen(own, name, "w");
    // When TIFFFdOpen fails, the duplicate descriptor is still this function's to close.
    if (tif == nullptr) {
        ::close(own);
        error = tiffMessage.empty() ? "cannot open TIFF for writing" : tiffMessage;
        return false;
    }
    // Three 16-bit samples per pixel, interleaved and uncompressed, with the first row at the top.
    // The strip size is left to libtiff.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    bool ok = true;
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    // Rows are width × 3 samples apart. The loop stops at the first failed row, and the file is
    // still closed below.
    for (int y = 0; y < height && ok; ++y) {
        ok = TIFFWriteScanline(tif, const_cast<uint16_t*>(rgb16 + row * y),
                               static_cast<uint32_t>(y), 0) == 1;
    }
    // The directory holds the tags set above, so it is written after all rows and before the
    // flush.
    if (ok) ok = TIFFWriteDirectory(tif) == 1;
    if (ok) ok = TIFFFlush(tif) == 1;
    // This closes own, the duplicate, so the caller's fd stays open.
    TIFFClose(tif);
    if (!ok) error = tiffMessage.empty() ? "TIFF write failed" : tiffMessage;
    return ok;
}

bool ReadTiff48(const std::string& path, int& width, int& height, std::vector<uint16_t>& rgb16,
                std::string& error) {
    TiffHandlers handlers;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        error = tiffMessage.empty() ? "cannot open " + path : tiffMessage;
        return false;
    }
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 0;
    // A missing width or length leaves 0, which the check below refuses. Bits and samples per
    // pixel fall back to the TIFF defaults.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (spp != 3 || (bits != 8 && bits != 16) || w == 0 || h == 0) {
        TIFFClose(tif);
        error = "not an RGB TIFF of 8 or 16 bits";
        return false;
    }
    // One scanline buffer, sized to the file's own row, is reused for every row.
    std::vector<uint8_t> line(TIFFScanlineSize(tif));
    rgb16.resize(static_cast<std::size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) != 1) {
            TIFFClose(tif);
            error = "TIFF read failed";
            return false;
        }
        uint16_t* dst = rgb16.data() + static_cast<std::size_t>(y) * w * 3;
        for (std::size_t i = 0; i < static_cast<std::size_t>(w) * 3; ++i) {
            // 16-bit samples are copied as they are. 8-bit samples move to the high byte, so 0xAB
            // becomes 0xAB00.
            if (bits == 16) std::memcpy(&dst[i], &line[i * 2], 2);
            else dst[i] = static_cast<uint16_t>(line[i] << 8);
        }
    }
    TIFFClose(tif);
    // width and height are set only on success, while rgb16 may already be resized when a row
    // fails.
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

int OpenFolder(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "empty path";
        return -1;
    }
    // Each component is opened with openat from the previous descriptor, starting at the root or
    // the current directory. O_PATH descriptors serve only as bases for the next openat.
    int fd = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t pos = 0;
    while (fd >= 0 && pos < path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string part =
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        // Empty components from repeated or trailing slashes are skipped, as is '.'. For example,
        // 'a//b/' opens a, then b.
        if (part.empty() || part == ".") continue;
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // errno is saved before close and restored after it, so the reason for a failed openat
        // survives for the message below.
        const int e = errno;
        ::close(fd);
        fd = next;
        errno = e;
    }
    // Returns -1 with error set on failure; otherwise a directory descriptor that the caller must
    // close.
    if (fd < 0) error = path + ": " + std::strerror(errno);
    return fd;
}

// A name is '.tollvane-' plus 10 base-36 characters from a generator seeded by the pid and this
// object's address. attempt is mixed into every step, so each retry produces a different name.
AtomicFile::AtomicFile(int folderFd) : folder_(folderFd) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string name = ".tollvane-";
        for (int i = 0; i < 10; ++i) {
            seed = seed * 1103515245u + 12345u + static_cast<unsigned>(attempt);
            name += digits[(seed >> 16) % 36];
        }
        // O_EXCL makes an existing name fail with EEXIST. That is the only error that leads to
        // another attempt, up to 100 in total.
        fd_ = ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) temp_ = name;
        else if (errno != EEXIST) break;
    }
    // A failed constructor leaves fd_ negative, and publish then returns false.
    if (fd_ < 0) error_ = std::string("cannot create a file: ") + std::strerror(errno);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    // An unpublished temporary file is removed, so abandoning an AtomicFile leaves nothing behind.
    if (!published_ && !temp_.empty()) ::unlinkat(folder_, temp_.c_str(), 0);
}

bool AtomicFile::write(const uint8_t* data, std::size_t size) {
    // ::write may take fewer bytes than asked, so the loop continues from where it stopped; EINTR
    // repeats the same call.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AtomicFile::publish(const std::string& name) {
    // exists_ becomes true only when a failure is caused by the final name already being taken,
    // telling the caller to try another name.
    exists_ = false;
    if (fd_ < 0) return false;
    // Flushed first, so that even a power loss cannot leave a final name on
    // a file without its data.
    if (::fsync(fd_) != 0) {
        error_ = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    // Refuses to replace: a name taken meanwhile is left to its owner.
    if (::renameat2(folder_, temp_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
        published_ = true;
        return true;
    }
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // File systems without no-replace renames: a hard link fails on an
        // existing name as well.
        if (::linkat(folder_, temp_.c_str(), folder_, name.c_str(), 0) == 0) {
            ::unlinkat(folder_, temp_.c_str(), 0);
            // After linking, the temporary name is removed, leaving only the final one.
            published_ = true;
            return true;
        }
        e = errno;
    }
    // On failure the temporary file stays in place, so publish can be called again with another
    // name; the destructor removes it if it is never published.
    exists_ = (e == EEXIST);
    error_ = "cannot create " + name + ": " + std::strerror(e);
    return false;
}

}  // namespace tollvane::imaging
