// SQLite file layer of the registry: frame writes of the WAL file joined.
#include "platform/host/registry_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <vector>

namespace platform::host {
namespace {

constexpr int kFrameHeaderSize = 24;

// A WAL file: the default layer's file, opened in the memory right after
// this header, and a frame header waiting for its page.
struct WalFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool has_header;
  sqlite3_int64 header_offset;
  unsigned char header[kFrameHeaderSize];
};

constexpr int kWalFileSize = static_cast<int>((sizeof(WalFile) + 7) & ~size_t{7});

WalFile* Wal(sqlite3_file* file) { return reinterpret_cast<WalFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Wal(file)->real; }
sqlite3_vfs* Real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Writes a frame header that is still waiting; every call on the file other
// than the write of its page does this first.
int FlushHeader(sqlite3_file* file) {
  WalFile* wal = Wal(file);
  if (!wal->has_header) return SQLITE_OK;
  wal->has_header = false;
  return wal->real->pMethods->xWrite(wal->real, wal->header, kFrameHeaderSize,
                                     wal->header_offset);
}

int WalWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  WalFile* wal = Wal(file);
  if (wal->has_header && offset == wal->header_offset + kFrameHeaderSize && amount > 0) {
    thread_local std::vector<unsigned char> frame;
    frame.resize(static_cast<size_t>(kFrameHeaderSize + amount));
    std::memcpy(frame.data(), wal->header, kFrameHeaderSize);
    std::memcpy(frame.data() + kFrameHeaderSize, data, static_cast<size_t>(amount));
    wal->has_header = false;
    return wal->real->pMethods->xWrite(wal->real, frame.data(), kFrameHeaderSize + amount,
                                       wal->header_offset);
  }
  if (int rc = FlushHeader(file)) return rc;
  if (amount == kFrameHeaderSize) {
    std::memcpy(wal->header, data, kFrameHeaderSize);
    wal->header_offset = offset;
    wal->has_header = true;
    return SQLITE_OK;
  }
  return wal->real->pMethods->xWrite(wal->real, data, amount, offset);
}

int WalClose(sqlite3_file* file) {
  const int flushed = FlushHeader(file);
  const int closed = Real(file)->pMethods->xClose(Real(file));
  return flushed != SQLITE_OK ? flushed : closed;
}

int WalRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xRead(Real(file), data, amount, offset);
}

int WalTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

int WalSync(sqlite3_file* file, int flags) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xSync(Real(file), flags);
}

int WalFileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xFileSize(Real(file), size);
}

int WalLock(sqlite3_file* file, int level) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xLock(Real(file), level);
}

int WalUnlock(sqlite3_file* file, int level) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xUnlock(Real(file), level);
}

int WalCheckReservedLock(sqlite3_file* file, int* result) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xCheckReservedLock(Real(file), result);
}

int WalFileControl(sqlite3_file* file, int op, void* arg) {
  if (int rc = FlushHeader(file)) return rc;
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int WalSectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}

int WalDeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

// The WAL file needs no shared memory and no memory mapping: version 1.
const sqlite3_io_methods kWalMethods = {
    1,         WalClose,     WalRead,         WalWrite,      WalTruncate,
    WalSync,   WalFileSize,  WalLock,         WalUnlock,     WalCheckReservedLock,
    WalFileControl, WalSectorSize, WalDeviceCharacteristics,
    nullptr,   nullptr,      nullptr,         nullptr,       nullptr,
    nullptr};

int VfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = Real(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, file, flags, out_flags);
  WalFile* wal = Wal(file);
  wal->base.pMethods = nullptr;
  wal->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWalFileSize);
  wal->real->pMethods = nullptr;
  wal->has_header = false;
  wal->header_offset = 0;
  const int rc = real->xOpen(real, name, wal->real, flags, out_flags);
  if (rc == SQLITE_OK) {
    wal->base.pMethods = &kWalMethods;
  } else if (wal->real->pMethods != nullptr) {
    wal->real->pMethods->xClose(wal->real);
  }
  return rc;
}

int VfsDelete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return Real(vfs)->xDelete(Real(vfs), name, sync_dir);
}
int VfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return Real(vfs)->xAccess(Real(vfs), name, flags, result);
}
int VfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Real(vfs)->xFullPathname(Real(vfs), name, size, out);
}
void* VfsDlOpen(sqlite3_vfs* vfs, const char* name) { return Real(vfs)->xDlOpen(Real(vfs), name); }
void VfsDlError(sqlite3_vfs* vfs, int size, char* message) {
  Real(vfs)->xDlError(Real(vfs), size, message);
}
void (*VfsDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return Real(vfs)->xDlSym(Real(vfs), library, symbol);
}
void VfsDlClose(sqlite3_vfs* vfs, void* library) { Real(vfs)->xDlClose(Real(vfs), library); }
int VfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return Real(vfs)->xRandomness(Real(vfs), size, out);
}
int VfsSleep(sqlite3_vfs* vfs, int microseconds) {
  return Real(vfs)->xSleep(Real(vfs), microseconds);
}
int VfsCurrentTime(sqlite3_vfs* vfs, double* now) { return Real(vfs)->xCurrentTime(Real(vfs), now); }
int VfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return Real(vfs)->xGetLastError(Real(vfs), size, out);
}
int VfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return Real(vfs)->xCurrentTimeInt64(Real(vfs), now);
}

// The layer over the default one, which must be of version 2 or later.
sqlite3_vfs* MakeVfs() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 2 || real->xCurrentTimeInt64 == nullptr) return nullptr;
  static sqlite3_vfs vfs;
  vfs.iVersion = 2;
  vfs.szOsFile = kWalFileSize + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = "tes-registry";
  vfs.pAppData = real;
  vfs.xOpen = VfsOpen;
  vfs.xDelete = VfsDelete;
  vfs.xAccess = VfsAccess;
  vfs.xFullPathname = VfsFullPathname;
  vfs.xDlOpen = VfsDlOpen;
  vfs.xDlError = VfsDlError;
  vfs.xDlSym = VfsDlSym;
  vfs.xDlClose = VfsDlClose;
  vfs.xRandomness = VfsRandomness;
  vfs.xSleep = VfsSleep;
  vfs.xCurrentTime = VfsCurrentTime;
  vfs.xGetLastError = VfsGetLastError;
  vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* RegistryVfsName() {
  static sqlite3_vfs* vfs = MakeVfs();
  return vfs != nullptr ? vfs->zName : nullptr;
}

}  // namespace platform::host
