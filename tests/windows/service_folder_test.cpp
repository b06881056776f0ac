// The service's own folders under %ProgramData%: which permissions let no one but the
// system and the administrators change a folder, and the folders made, taken over and
// looked at in place, a second name of the file and the wrong kind of entry refused.
//
// Wine keeps no security descriptor of a file (it maps one onto the Unix mode and back,
// losing most of it), so the permissions a folder gets are read back on Windows only.
// Wine makes no link or junction either; the end-to-end tests put a symbolic link of the
// host's in a folder's place.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>  // after windows.h, which it needs

#include <string>

#include "platform/windows/service_folder.h"
#include "tests/support/test_system.h"

namespace {

TEST(ServiceFolder, OnlyAdministratorsChange) {
  struct Case {
    const char* label;
    const char* sddl;
    bool only;
  };
  const Case kCases[] = {
      {"the folders' own", kServiceFolderSecurity, true},
      {"the file's own", kServiceFileSecurity, true},
      {"owned by SYSTEM", "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"no one but them", "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"an empty DACL", "O:BAD:P", true},
      {"another reader", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-21-1-2-3-1001)", true},
      {"Everyone reads", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", true},
      {"generic reading", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)", true},
      {"Users denied", "O:BAD:PAI(D;OICI;FA;;;BU)(A;OICI;FA;;;BA)", true},
      // A folder a user made: its owner may always change its DACL.
      {"owned by a user", "O:S-1-5-21-1-2-3-1001D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {"owned by Users", "O:BUD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      // What %ProgramData% gives what is made in it: Users may make files and folders,
      // and their maker has full control of them.
      {"as %ProgramData% leaves it",
       "O:BAD:AI(A;OICIIOID;FA;;;CO)(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"
       "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
       false},
      {"Users make files", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;0x1200ab;;;BU)", false},
      {"Users set permissions", "O:BAD:PAI(A;OICI;FA;;;BA)(A;;0x40000;;;BU)", false},
      {"Users take ownership", "O:BAD:PAI(A;OICI;FA;;;BA)(A;;0x80000;;;BU)", false},
      {"Users delete", "O:BAD:PAI(A;OICI;FA;;;BA)(A;;SD;;;BU)", false},
      {"Users delete what it holds", "O:BAD:PAI(A;OICI;FA;;;BA)(A;;0x40;;;BU)", false},
      {"Users write attributes", "O:BAD:PAI(A;OICI;FA;;;BA)(A;;0x100;;;BU)", false},
      {"Everyone everything", "O:BAD:PAI(A;OICI;GA;;;WD)", false},
      {"generic writing", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;GW;;;AU)", false},
      {"writing of what is made in it", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", false},
      {"no DACL", "O:BA", false},
      {"no owner", "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    SddlDescriptor sd(c.sddl);
    ASSERT_NE(nullptr, sd.get()) << c.sddl;
    EXPECT_EQ(c.only, onlyAdministratorsChange(sd.get()));
  }
  // A null DACL, which lets everyone do everything (built here: Wine reads SDDL's
  // NO_ACCESS_CONTROL as an empty DACL).
  SddlDescriptor owned("O:BA");
  ASSERT_NE(nullptr, owned.get());
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(owned.get(), &owner, &defaulted));
  SECURITY_DESCRIPTOR open;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&open, owner, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_FALSE(onlyAdministratorsChange(&open));
}

// The SDDL of the owner and DACL of what stands at `path`; empty when they cannot be read.
std::string securityOf(const std::string& path) {
  HANDLE handle = CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return "";
  }
  char buffer[4096];
  DWORD needed = 0;
  SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::string text;
  char* sddl = nullptr;
  if (GetKernelObjectSecurity(handle, wanted, buffer, sizeof buffer, &needed) &&
      ConvertSecurityDescriptorToStringSecurityDescriptorA(buffer, SDDL_REVISION_1, wanted, &sddl,
                                                           nullptr)) {
    text = sddl;
    LocalFree(sddl);
  }
  CloseHandle(handle);
  return text;
}

// everyoneHasAnEntry says whether the DACL of what stands at `path` has an entry for
// Everyone: %ProgramData%'s own folders and what a user makes in one have one, the
// service's have none. Under Wine the others' bits of the Unix mode are that entry.
bool everyoneHasAnEntry(const std::string& path) {
  std::string security = securityOf(path);
  return security.empty() || security.find(";;;WD)") != std::string::npos;
}

DWORD attributesOf(const std::string& path) {
  return GetFileAttributesA(path.c_str());
}

bool isFolder(const std::string& path) {
  DWORD attributes = attributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  CloseHandle(file);
  return ok;
}

std::string readFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return "(missing)";
  }
  char buffer[4096];
  DWORD got = 0;
  std::string bytes;
  if (ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
    bytes.assign(buffer, got);
  }
  CloseHandle(file);
  return bytes;
}

// removeTree removes the folder `path` and what it holds, a few levels deep.
void removeTree(const std::string& path, int depth = 0) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") {
        continue;
      }
      std::string child = path + "\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && depth < 8) {
        removeTree(child, depth + 1);
      } else {
        DeleteFileA(child.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(path.c_str());
}

// A folder of the test's own, standing for %ProgramData%, removed at the end.
class ServiceFolderTest : public testing::Test {
 public:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(sizeof temp, temp));
    base_ = std::string(temp) + "pellamy-service-folder-" + testsys::processTag();
    removeTree(base_);
    ASSERT_TRUE(CreateDirectoryA(base_.c_str(), nullptr)) << GetLastError();
  }
  void TearDown() override { removeTree(base_); }

  std::string at(const char* relative) const { return base_ + "\\" + relative; }

  // prepare prepares "Pellamy\harkel\traps.log" under the base: true, or false with the
  // code and the link it gives.
  bool prepare(DWORD* code, std::string* link) const {
    *link = "(untouched)";
    SetLastError(0);
    bool ok = serviceFolderPrepare(base_, "Pellamy\\harkel\\traps.log", link);
    *code = GetLastError();
    return ok;
  }

  std::string base_;
};

TEST_F(ServiceFolderTest, MakesTheFoldersButNotTheFile) {
  DWORD code = 0;
  std::string link;
  // With the base's own line end too.
  for (const std::string& base : {base_, base_ + "\\"}) {
    SCOPED_TRACE(base);
    link = "(untouched)";
    ASSERT_TRUE(serviceFolderPrepare(base, "Pellamy\\harkel\\traps.log", &link)) << GetLastError();
    EXPECT_EQ("", link);
    for (const char* folder : {"Pellamy", "Pellamy\\harkel"}) {
      EXPECT_TRUE(isFolder(at(folder))) << folder;
      EXPECT_FALSE(everyoneHasAnEntry(at(folder))) << folder;
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, attributesOf(at("Pellamy\\harkel\\traps.log")));
  }
  // A file there of one name, as the service leaves it, is looked at and kept.
  ASSERT_TRUE(writeFile(at("Pellamy\\harkel\\traps.log"), "earlier lines\r\n"));
  ASSERT_TRUE(prepare(&code, &link)) << code;
  EXPECT_EQ("earlier lines\r\n", readFile(at("Pellamy\\harkel\\traps.log")));
  if (!testsys::runningUnderWine()) {
    EXPECT_EQ(kServiceFolderSecurity, securityOf(at("Pellamy")));
    EXPECT_EQ(kServiceFolderSecurity, securityOf(at("Pellamy\\harkel")));
  }
}

TEST_F(ServiceFolderTest, TakesOverFoldersAndAFileThatOthersMayChange) {
  // Made as a user makes them in %ProgramData%: everyone may do everything there.
  SddlDescriptor open("D:PAI(A;OICI;FA;;;WD)");
  ASSERT_NE(nullptr, open.get());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, open.get(), FALSE};
  ASSERT_TRUE(CreateDirectoryA(at("Pellamy").c_str(), &attributes));
  ASSERT_TRUE(CreateDirectoryA(at("Pellamy\\harkel").c_str(), &attributes));
  ASSERT_TRUE(writeFile(at("Pellamy\\harkel\\traps.log"), "a user's lines\r\n"));
  const char* const kTaken[] = {"Pellamy", "Pellamy\\harkel", "Pellamy\\harkel\\traps.log"};
  for (const char* taken : kTaken) {
    ASSERT_TRUE(everyoneHasAnEntry(at(taken))) << taken;
  }
  DWORD code = 0;
  std::string link;
  ASSERT_TRUE(prepare(&code, &link)) << code;
  EXPECT_EQ("", link);
  EXPECT_EQ("a user's lines\r\n", readFile(at("Pellamy\\harkel\\traps.log")));
  for (const char* taken : kTaken) {
    EXPECT_FALSE(everyoneHasAnEntry(at(taken))) << taken;
  }
  if (!testsys::runningUnderWine()) {
    EXPECT_EQ(kServiceFolderSecurity, securityOf(at("Pellamy")));
    EXPECT_EQ(kServiceFolderSecurity, securityOf(at("Pellamy\\harkel")));
    EXPECT_EQ(kServiceFileSecurity, securityOf(at("Pellamy\\harkel\\traps.log")));
  }
}

TEST_F(ServiceFolderTest, RefusesWhatStandsInThePlaceOfAFolderOrTheFile) {
  struct Case {
    const char* label;
    void (*arrange)(const ServiceFolderTest& test);
    DWORD code;
    const char* link;  // relative to the base; null for none
  };
  const Case kCases[] = {
      // A second name of another file: the service would write into that file.
      {"a hard link in the file's place",
       [](const ServiceFolderTest& t) {
         ASSERT_TRUE(CreateDirectoryA(t.at("Pellamy").c_str(), nullptr));
         ASSERT_TRUE(CreateDirectoryA(t.at("Pellamy\\harkel").c_str(), nullptr));
         ASSERT_TRUE(writeFile(t.at("elsewhere.txt"), "not the log\r\n"));
         ASSERT_TRUE(CreateHardLinkA(t.at("Pellamy\\harkel\\traps.log").c_str(),
                                     t.at("elsewhere.txt").c_str(), nullptr))
             << GetLastError();
       },
       kErrorStoppedOnLink, "Pellamy\\harkel\\traps.log"},
      {"a file in the place of the first folder",
       [](const ServiceFolderTest& t) { ASSERT_TRUE(writeFile(t.at("Pellamy"), "")); },
       ERROR_DIRECTORY, nullptr},
      {"a file in the place of the file's folder",
       [](const ServiceFolderTest& t) {
         ASSERT_TRUE(CreateDirectoryA(t.at("Pellamy").c_str(), nullptr));
         ASSERT_TRUE(writeFile(t.at("Pellamy\\harkel"), ""));
       },
       ERROR_DIRECTORY, nullptr},
      {"a folder in the place of the file",
       [](const ServiceFolderTest& t) {
         ASSERT_TRUE(CreateDirectoryA(t.at("Pellamy").c_str(), nullptr));
         ASSERT_TRUE(CreateDirectoryA(t.at("Pellamy\\harkel").c_str(), nullptr));
         ASSERT_TRUE(CreateDirectoryA(t.at("Pellamy\\harkel\\traps.log").c_str(), nullptr));
       },
       ERROR_ACCESS_DENIED, nullptr},
      {"no base folder", [](const ServiceFolderTest& t) { removeTree(t.base_); },
       ERROR_PATH_NOT_FOUND, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    removeTree(base_);
    ASSERT_TRUE(CreateDirectoryA(base_.c_str(), nullptr));
    c.arrange(*this);
    if (HasFatalFailure()) {
      return;
    }
    std::string security = securityOf(at("elsewhere.txt"));
    DWORD code = 0;
    std::string link;
    EXPECT_FALSE(prepare(&code, &link));
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.link == nullptr ? "" : at(c.link), link);
    // What the link leads to is as it was: its bytes, and its permissions (under Wine,
    // the Unix mode they map to).
    if (attributesOf(at("elsewhere.txt")) != INVALID_FILE_ATTRIBUTES) {
      EXPECT_EQ("not the log\r\n", readFile(at("elsewhere.txt")));
      EXPECT_EQ(security, securityOf(at("elsewhere.txt")));
    }
  }
}

}  // namespace
