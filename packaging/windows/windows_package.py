#!/usr/bin/env python3
"""The Windows edition's documents and packages, made on Linux (standard library only,
with mandoc for the manual pages and msitools' wixl and msibuild for the MSI).

    windows_package.py documents DIR      the Windows documents, CR LF, into DIR
    windows_package.py zip FOLDER ZIP     FOLDER as ZIP, in one folder of its name
    windows_package.py msi FOLDER MSI     the installer of FOLDER's files
    windows_package.py readme [--write]   check (or rewrite) README.md's list of the
                                          guide's sections, docs/windows.md

The documents: README-Windows.txt (the Windows guide, docs/windows.md as text),
registry.reg (packaging/windows/registry.reg), the manual pages' Windows variants as
HTML and text (agentcheck.html, agentcheck.txt, harkel.html, harkel.txt),
trap-record.schema.json (the JSON Schema of harkel's --json records,
harkel/trap-record.schema.json), LICENSE.txt (the licence status of
packaging/copyright), copyright.txt and changelog.txt.

The guide has one source, docs/windows.md. README.md holds a list of its sections,
between the two marker lines below, each a link to its heading: `readme --write` writes
that list, and `readme` fails when the list differs, so that the two cannot drift.
"""

import os
import re
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "windows.md")
README = os.path.join(ROOT, "README.md")
PAGES = ("agentcheck", "harkel")

README_BEGIN = ("<!-- The sections of the Windows guide, docs/windows.md, from here to the end "
                "marker: made from its headings by packaging/windows/windows_package.py "
                "readme --write. -->")
README_END = "<!-- The end of the Windows guide's sections. -->"

# The MSI: its upgrade code is the product's for good (a newer MSI with the same code
# replaces an older one); the folder is %ProgramFiles%\Pellamy Agent Tools.
PRODUCT = "Pellamy Agent Tools"
MANUFACTURER = "Kestrova"
UPGRADE_CODE = "{64692805-8A5F-42CE-8007-3CF5D579E0BE}"
# The harkel service as harkel.exe --install-service registers it too (harkel/main.cpp):
# the service control manager starts harkel.exe --service, which writes to
# %ProgramData%\Pellamy\harkel\traps.log.
SERVICE = {
    "Name": "harkel",
    "DisplayName": "Pellamy trap monitor (harkel)",
    "Description": "Shows every SNMP trap that reaches this machine, marking the Pellamy "
                   "agent's own.",
    "Arguments": "--service",
}
# The Application event log's source of the service's events, whose messages are in
# harkel.exe's message table.
EVENT_SOURCE_KEY = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\harkel"


def fail(message):
    sys.exit(f"windows_package.py: {message}")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def crlf(text):
    """The text with every line end CR LF."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def project_version():
    match = re.search(r"^project\(\S+ VERSION ([0-9.]+)", read_text(os.path.join(ROOT, "CMakeLists.txt")),
                      re.MULTILINE)
    if not match:
        fail("no VERSION in the project() of CMakeLists.txt")
    return match[1]


# -- the guide -----------------------------------------------------------------------------

def guide_markdown():
    """docs/windows.md without its HTML comments (notes to its editors)."""
    return re.sub(r"<!--.*?-->\n?", "", read_text(GUIDE), flags=re.DOTALL)


def guide_text(markdown):
    """The guide as plain text: titles underlined, code and emphasis marks dropped, the
    text of each link kept; indented blocks as they stand."""
    lines = []
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("    ") or (in_code and not line.strip()):
            lines.append(line)
            in_code = bool(line.strip()) or in_code
            continue
        in_code = False
        heading = re.match(r"(#+) (.*)", line)
        if heading:
            title = inline_text(heading[2])
            mark = {1: "=", 2: "-", 3: "~"}.get(len(heading[1]))
            lines.append(title)
            if mark:
                lines.append(mark * len(title))
            continue
        lines.append(inline_text(line))
    return "\n".join(lines).strip("\n") + "\n"


def inline_text(line):
    line = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", line)  # [text](target)
    line = line.replace("**", "")
    return line.replace("`", "")


def heading_anchor(title):
    """The anchor a Markdown renderer gives a heading: lower case, the marks of code and
    punctuation dropped, each blank a hyphen."""
    text = inline_text(title).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def readme_copy(markdown):
    """What README.md holds of the guide: a link to each of its sections, one line each."""
    titles = re.findall(r"^## (.*)$", markdown, re.MULTILINE)
    return "".join(f"- [{inline_text(title)}](docs/windows.md#{heading_anchor(title)})\n"
                   for title in titles)


def readme_parts():
    """README.md split at the markers: (before, the list, after)."""
    text = read_text(README)
    begin = text.find(README_BEGIN + "\n")
    end = text.find(README_END + "\n")
    if begin < 0 or end < begin:
        fail("README.md lacks the marker lines of the Windows guide's sections")
    start = begin + len(README_BEGIN) + 1
    return text[:start], text[start:end], text[end:]


def readme(write):
    before, copy, after = readme_parts()
    expected = "\n" + readme_copy(guide_markdown()) + "\n"
    if copy == expected:
        return 0
    if write:
        with open(README, "w", encoding="utf-8") as f:
            f.write(before + expected + after)
        return 0
    print("README.md's list of the sections of docs/windows.md is out of date: run "
          "packaging/windows/windows_package.py readme --write", file=sys.stderr)
    return 1


# -- the documents -------------------------------------------------------------------------

def windows_page(program):
    """The roff source of the manual page's Windows variant: the page with its register
    `windows` set to 1."""
    source = read_text(os.path.join(ROOT, "man", program + ".1"))
    variant, count = re.subn(r"^\.nr windows 0$", ".nr windows 1", source, flags=re.MULTILINE)
    if count != 1:
        fail(f"man/{program}.1 has no line .nr windows 0")
    return variant


def mandoc(source, output_format):
    result = subprocess.run(["mandoc", "-T", output_format], input=source, capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        fail(f"mandoc -T {output_format} failed: {result.stderr}")
    return result.stdout


def licence_status():
    """LICENSE.txt: the licence status, from the License field of packaging/copyright."""
    text = read_text(os.path.join(ROOT, "packaging", "copyright"))
    name = re.search(r"^Upstream-Name: (.*)$", text, re.MULTILINE)
    field = re.search(r"^License: (.*)\n((?: .*\n)*)", text, re.MULTILINE)
    if not name or not field:
        fail("packaging/copyright lacks Upstream-Name or License")
    body = "\n".join("" if line.strip() == "." else line.strip()
                     for line in field[2].splitlines())
    return f"{name[1]}: licence {field[1]}\n\n{body}\n"


def documents():
    """{file name: text} of the Windows documents, with LF line ends."""
    files = {
        "README-Windows.txt": guide_text(guide_markdown()),
        "registry.reg": read_text(os.path.join(ROOT, "packaging", "windows", "registry.reg")),
        "trap-record.schema.json": read_text(os.path.join(ROOT, "harkel",
                                                          "trap-record.schema.json")),
        "LICENSE.txt": licence_status(),
        "copyright.txt": read_text(os.path.join(ROOT, "packaging", "copyright")),
        "changelog.txt": read_text(os.path.join(ROOT, "packaging", "changelog")),
    }
    for program in PAGES:
        page = windows_page(program)
        files[program + ".html"] = mandoc(page, "html")
        # Without the overstrikes that stand for bold and underlined text on a terminal.
        files[program + ".txt"] = re.sub(".\x08", "", mandoc(page, "ascii"))
    return files


def write_documents(folder):
    os.makedirs(folder, exist_ok=True)
    for name, text in documents().items():
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="") as f:
            f.write(crlf(text))


# -- the packages --------------------------------------------------------------------------

def write_zip(folder, target):
    """The files of `folder` in the zip `target`, under one folder of the same name."""
    name = os.path.basename(os.path.normpath(folder))
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in sorted(os.listdir(folder)):
            archive.write(os.path.join(folder, entry), f"{name}/{entry}")


def xml(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def identifier(file_name):
    """An MSI identifier for a file of the folder: letters, digits and underscores."""
    return "f_" + re.sub(r"[^A-Za-z0-9]", "_", file_name)


def product_wxs(folder, version):
    """The WiX source of the MSI: every file of `folder` into %ProgramFiles%\\Pellamy
    Agent Tools, one component each; the harkel service registered with harkel.exe
    (automatic start, not started, stopped and removed with the product), and the event
    source of its events."""
    components = []
    for entry in sorted(os.listdir(folder)):
        ident = identifier(entry)
        # wixl finds a Source relative to the folder it runs in, and never an absolute one.
        inner = f'<File Id="{ident}" Name="{xml(entry)}" Source="{xml(entry)}" KeyPath="yes"/>'

        if entry == "harkel.exe":
            attributes = " ".join(f'{key}="{xml(value)}"' for key, value in SERVICE.items())
            inner += (f'\n            <ServiceInstall Id="HarkelService" {attributes} '
                      'Type="ownProcess" Start="auto" ErrorControl="normal" Vital="yes"/>'
                      '\n            <ServiceControl Id="HarkelServiceControl" Name="harkel" '
                      'Stop="both" Remove="uninstall" Wait="yes"/>'
                      f'\n            <RegistryKey Root="HKLM" Key="{xml(EVENT_SOURCE_KEY)}">'
                      f'\n              <RegistryValue Name="EventMessageFile" Type="expandable" '
                      f'Value="[#{ident}]"/>'
                      '\n              <RegistryValue Name="TypesSupported" Type="integer" '
                      'Value="7"/>'
                      '\n            </RegistryKey>')
        components.append(f'          <Component Id="{ident}" Guid="*" Win64="yes">\n'
                          f'            {inner}\n          </Component>')
    refs = "\n".join(f'      <ComponentRef Id="{identifier(entry)}"/>'
                     for entry in sorted(os.listdir(folder)))
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="{PRODUCT}" Language="1033" Version="{version}"
           Manufacturer="{MANUFACTURER}" UpgradeCode="{UPGRADE_CODE}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="{PRODUCT} {version}"
             Comments="agentcheck, the test console, and harkel, the trap monitor, of the Pellamy SNMP agent"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of {PRODUCT} is already installed."/>
    <Media Id="1" Cabinet="tools.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLFOLDER" Name="{PRODUCT}">
{chr(10).join(components)}
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Complete" Title="{PRODUCT}" Level="1">
{refs}
    </Feature>
  </Product>
</Wix>
"""


# What wixl cannot write, written into the database afterwards. The folder at the end of
# the system's PATH while the product is installed: wixl has no Environment element, so
# the table is added, with the standard actions that read it. The name's "=" sets the variable on install, "-"
# removes the value on uninstall, "*" makes it the system's; "[~];" appends to the value
# there is, so nothing of the PATH already set is ever replaced.
DATABASE_QUERIES = [
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, "
    "`Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PathFolder', '=-*PATH', '[~];[INSTALLFOLDER]', '{component}')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('RemoveEnvironmentStrings', '', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('WriteEnvironmentStrings', '', 5200)",
    # The event source's message file is REG_EXPAND_SZ, as the event log reads it: "#%"
    # before the value, which wixl 0.101 writes for none of its types.
    "UPDATE `Registry` SET `Value` = '#%[#{component}]' WHERE `Name` = 'EventMessageFile'",
]


def write_msi(folder, target, version=None):
    version = version or project_version()
    target = os.path.abspath(target)
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "product.wxs")
        with open(source, "w", encoding="utf-8") as f:
            f.write(product_wxs(folder, version))
        result = subprocess.run(["wixl", "--arch", "x64", "-o", target, source], cwd=folder,
                                capture_output=True, text=True, check=False)
        if result.returncode != 0 or not os.path.isfile(target):
            fail(f"wixl failed: {result.stderr}")
    queries = [q.replace("{component}", identifier("harkel.exe")) for q in DATABASE_QUERIES]
    argv = ["msibuild", target]
    for query in queries:
        argv += ["-q", query]
    result = subprocess.run(argv, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        fail(f"msibuild failed: {result.stderr}")


def main(argv):
    if len(argv) == 2 and argv[0] == "documents":
        write_documents(argv[1])
    elif len(argv) == 3 and argv[0] == "zip":
        write_zip(argv[1], argv[2])
    elif len(argv) in (3, 4) and argv[0] == "msi":
        write_msi(argv[1], argv[2], *argv[3:])
    elif argv[:1] == ["readme"] and argv[1:] in ([], ["--write"]):
        return readme(argv[1:] == ["--write"])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
