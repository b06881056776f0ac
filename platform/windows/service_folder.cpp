// The service's own folders and its log file, made and kept so that only the system and
// the administrators may change them. %ProgramData% lets every user make folders and
// files in it: one who made the service's folder before the service did would own it,
// and could have the service, which runs as LocalSystem, write where they chose
// (through a link or a junction in the folder's or the file's place) or fill its file.
//
// Every folder on the way is opened in place (FILE_FLAG_OPEN_REPARSE_POINT), looked at
// through that handle and held open, without sharing its deletion, until the file has
// been seen to: what is held cannot be renamed or replaced. Permissions go onto the
// handle (SetKernelObjectSecurity), which touches the one object and nothing it holds.
#include "service_folder.h"

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

const char kServiceFolderSecurity[] =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const char kServiceFileSecurity[] = "O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

namespace {

// What anyone may be granted: reading, traversing, and waiting on the object.
constexpr DWORD kReadRights =
    FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;
// What the service asks of each folder and of the file: their owner and DACL, to read and
// to replace, and their attributes.
constexpr DWORD kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;
constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The system's handles and memory are given back without changing the last-error code,
// so that a failure's reason survives the cleanup after it.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      CloseHandle(handle_);
      SetLastError(code);
    }
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The privileges of backup and restore, enabled on the process's token while it lives
// and then put back as they were: with them an administrator, and the system, may open
// a folder for its owner and DACL and replace both whatever its DACL says. An account
// without them goes on without.
class BackupPrivileges {
 public:
  BackupPrivileges() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    for (size_t i = 0; i < kCount; ++i) {
      TOKEN_PRIVILEGES wanted{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
      DWORD size = sizeof previous_[i];
      adjusted_[i] =
          LookupPrivilegeValueA(nullptr, kNames[i], &wanted.Privileges[0].Luid) &&
          AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof previous_[i], &previous_[i], &size);
    }
  }
  BackupPrivileges(const BackupPrivileges&) = delete;
  BackupPrivileges& operator=(const BackupPrivileges&) = delete;
  ~BackupPrivileges() {
    if (token_ == nullptr) {
      return;
    }
    DWORD code = GetLastError();
    for (size_t i = 0; i < kCount; ++i) {
      if (adjusted_[i]) {
        AdjustTokenPrivileges(token_, FALSE, &previous_[i], 0, nullptr, nullptr);
      }
    }
    CloseHandle(token_);
    SetLastError(code);
  }

 private:
  static constexpr size_t kCount = 2;
  static constexpr const char* kNames[kCount] = {"SeBackupPrivilege", "SeRestorePrivilege"};
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES previous_[kCount] = {};
  bool adjusted_[kCount] = {};
};

bool isSystemOrAdministrators(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// openInPlace opens what stands at `path` itself, a link or junction there included,
// for its security and attributes; shared for reading and writing but not for deleting,
// so that while it is open no one can rename it, remove it or put something in its
// place.
HANDLE openInPlace(const std::string& path) {
  return CreateFileA(path.c_str(), kSecurityAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// standsInPlace says whether what is open as `handle`, at `path`, is a folder (`folder`)
// or a file of one name, and no link: a link, junction or any other reparse point, or a
// file's second name, gives kErrorStoppedOnLink and `*link`.
bool standsInPlace(HANDLE handle, const std::string& path, bool folder, std::string* link) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return false;
  }
  // The attributes of its name, as its folder lists it, too: Wine shows a symbolic link of
  // the host's in a folder's place only there.
  DWORD listed = GetFileAttributesA(path.c_str());
  DWORD attributes = info.dwFileAttributes | (listed == INVALID_FILE_ATTRIBUTES ? 0 : listed);
  bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && isFolder != folder) {
    SetLastError(folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (!folder && info.nNumberOfLinks != 1)) {
    *link = path;
    SetLastError(kErrorStoppedOnLink);
    return false;
  }
  return true;
}

// secure gives what is open as `handle` the security `sddl`, unless only SYSTEM and
// Administrators may change it already.
bool secure(HANDLE handle, const char* sddl) {
  std::vector<unsigned char> current;
  DWORD needed = 0;
  // The first call learns the size; the descriptor may grow once before the next.
  for (int tries = 0; tries < 3; ++tries) {
    current.resize(needed);
    if (GetKernelObjectSecurity(handle, kOwnerAndDacl, current.empty() ? nullptr : current.data(),
                                static_cast<DWORD>(current.size()), &needed)) {
      if (onlyAdministratorsChange(current.data())) {
        return true;
      }
      SddlDescriptor wanted(sddl);
      return wanted.get() != nullptr &&
             SetKernelObjectSecurity(handle, kOwnerAndDacl, wanted.get());
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return false;
    }
  }
  return false;
}

// makeFolder makes the folder `path` with the service's security; one that is there, or
// anything else of that name, is left to be looked at.
bool makeFolder(const std::string& path) {
  SddlDescriptor security(kServiceFolderSecurity);
  if (security.get() == nullptr) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  return CreateDirectoryA(path.c_str(), &attributes) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool prepare(const std::string& base, const std::string& relative, std::string* link) {
  BackupPrivileges privileges;
  std::vector<Handle> held;  // the folders above, each open until the end
  std::string path = base;
  if (!path.empty() && path.back() == '\\') {
    path.pop_back();  // a drive's root, C:\, is C: before the backslash put after it
  }
  for (size_t start = 0;;) {
    size_t end = relative.find('\\', start);
    bool folder = end != std::string::npos;
    path += '\\';
    path.append(relative, start, folder ? end - start : std::string::npos);
    if (folder && !makeFolder(path)) {
      return false;
    }
    Handle entry(openInPlace(path));
    if (!entry.valid()) {
      // A missing file is made when it is opened to be written, in a folder that only
      // the system and the administrators may change now.
      return !folder && GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    if (!standsInPlace(entry.get(), path, folder, link) ||
        !secure(entry.get(), folder ? kServiceFolderSecurity : kServiceFileSecurity)) {
      return false;
    }
    if (!folder) {
      return true;
    }
    held.push_back(std::move(entry));
    start = end + 1;
  }
}

}  // namespace

bool onlyAdministratorsChange(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr ||
      !isSystemOrAdministrators(owner)) {
    return false;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // No DACL lets everyone do everything.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      return false;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        header->AceSize < sizeof(ACCESS_ALLOWED_ACE)) {
      return false;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    constexpr size_t kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
    if (!IsValidSid(sid) || kSidOffset + GetLengthSid(sid) > header->AceSize) {
      return false;
    }
    if ((allowed->Mask & ~kReadRights) != 0 && !isSystemOrAdministrators(sid)) {
      return false;
    }
  }
  return true;
}

bool serviceFolderPrepare(const std::string& base, const std::string& relative, std::string* link) {
  try {
    link->clear();
    return prepare(base, relative, link);
  } catch (const std::bad_alloc&) {
    link->clear();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}
