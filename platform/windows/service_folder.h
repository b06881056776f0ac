// The service's own folders under the machine's folder for the data of programs
// (%ProgramData%), and its log file there: what the service writes as LocalSystem, in a
// folder where every user may make files and folders of their own. Each folder on the
// way belongs to the Administrators group, and only the system and the administrators
// may change it or what it holds; users may read it. Windows only, below the platform's
// interface (service.cpp).
#pragma once

#include <windows.h>

#include <sddl.h>  // after windows.h, which it needs

#include <string>

// The security of each of the service's folders (SDDL): owned by the Administrators
// group, with a protected DACL, so that nothing of the folders above is inherited, which
// gives SYSTEM and Administrators full control and Users read and traverse access
// (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE), for the folder and, inherited, for what is
// made in it.
extern const char kServiceFolderSecurity[];
// The same for a file found in one of them that someone else may change.
extern const char kServiceFileSecurity[];

// A security descriptor made from SDDL, freed when it goes (without changing the
// last-error code); null, with the system's code, when it cannot be made.
class SddlDescriptor {
 public:
  explicit SddlDescriptor(const char* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      sd_ = nullptr;
    }
  }
  SddlDescriptor(const SddlDescriptor&) = delete;
  SddlDescriptor& operator=(const SddlDescriptor&) = delete;
  ~SddlDescriptor() {
    if (sd_ != nullptr) {
      DWORD code = GetLastError();
      LocalFree(sd_);
      SetLastError(code);
    }
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Windows' code for an open stopped at a symbolic link (ERROR_STOPPED_ON_SYMLINK), which
// MinGW-w64's headers lack: that of a link in the place of a folder or of the file.
inline constexpr DWORD kErrorStoppedOnLink = 681;

// onlyAdministratorsChange says whether the security descriptor `sd` lets no one but
// SYSTEM and Administrators change the object or what it holds: its owner (who may
// always change its DACL) is one of the two, and it has a DACL in which every entry that
// grants more than reading, traversing and SYNCHRONIZE is theirs or a denial. An entry of
// any other type (an object or a callback entry) counts as one that may grant anything.
bool onlyAdministratorsChange(PSECURITY_DESCRIPTOR sd);

// serviceFolderPrepare makes the folders of the file `relative` (its parts separated by
// backslashes) under the folder `base` (which must exist) ready for the service:
// each folder that is missing is made with kServiceFolderSecurity; one that is there
// keeps its own permissions when only SYSTEM and Administrators may change it, and gets
// kServiceFolderSecurity in their place otherwise (its owner replaced too: the
// privileges of backup and restore are taken for that while it works, where the account
// has them). The file, when it is there, is looked at and made so likewise, with
// kServiceFileSecurity; it is not made. Each folder is held open while those below it
// are seen to, so that none can be renamed or replaced meanwhile.
//
// Nothing is followed: a link, a junction or any other reparse point in the place of a
// folder or of the file, or a file with more than one name (a hard link), stops it:
// false, with kErrorStoppedOnLink and `*link` its path. Otherwise false, with the
// system's code, when a folder cannot be made or opened or its permissions set
// (ERROR_DIRECTORY for a file in the place of a folder, ERROR_ACCESS_DENIED for a
// folder in the place of the file); `*link` is then empty.
bool serviceFolderPrepare(const std::string& base, const std::string& relative, std::string* link);
