#!/usr/bin/python3
"""Checks the Windows executable's headers, imports and resources.

Usage: check_executable.py Tarrowind.exe resources/icon.png

What Windows shows of the program without running it: a 64-bit GUI program that
starts on a bare Windows (system DLLs only), its icons in Explorer and the taskbar,
its manifest (no elevation, themed common controls, no DPI awareness), and the
details in its file properties. The simulated unit of the test build is not in it.
"""

import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
LANG_EN_US = 0x0409

# DLLs that every Windows installation has. No compiler runtime (libstdc++-6,
# libgcc_s_seh-1, libwinpthread-1) and no zlib, libpng, libjpeg or hidapi DLL may appear.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "cfgmgr32.dll", "dwmapi.dll", "dxgi.dll",
    "gdi32.dll", "hid.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
    "oleaut32.dll", "opengl32.dll", "rpcrt4.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "uxtheme.dll", "version.dll", "winmm.dll", "wininet.dll", "ws2_32.dll",
    "wsock32.dll",
}

# Strings of the simulated unit: its variables and its device path (test_wine_update.py
# checks that the test build has them).
SIMULATED_UNIT_MARKERS = (b"TARROWIND_SIM_", b"simulated-unit:04d8:f045")

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"

exe_path = None
icon_png_path = None


class ExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(exe_path)
        with open(icon_png_path, "rb") as f:
            cls.icon_png = f.read()
        cls.resources = {}
        resource_directory = getattr(cls.pe, "DIRECTORY_ENTRY_RESOURCE", None)
        for type_entry in resource_directory.entries if resource_directory else []:
            for name_entry in type_entry.directory.entries:
                name = str(name_entry.name) if name_entry.name is not None else name_entry.id
                for lang_entry in name_entry.directory.entries:
                    data = cls.pe.get_data(lang_entry.data.struct.OffsetToData, lang_entry.data.struct.Size)
                    cls.resources.setdefault(type_entry.id, {})[name] = (lang_entry.id, data)

    def test_is_a_64_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
        self.assertTrue(self.pe.is_exe())

    def test_imports_only_system_dlls(self):
        imported = {entry.dll.decode().lower() for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])}
        imported |= {entry.dll.decode().lower() for entry in getattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(imported - SYSTEM_DLLS, set(), f"non-system DLLs imported (all: {sorted(imported)})")

    def test_asks_for_a_power_request(self):
        # Imported, or looked up by name at run time, as the sleep inhibitor does.
        imported = {entry.name for dll in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", []) for entry in dll.imports}
        with open(exe_path, "rb") as f:
            contents = f.read()
        for name in (b"PowerCreateRequest", b"PowerSetRequest", b"PowerClearRequest"):
            self.assertTrue(name in imported or name + b"\0" in contents, f"{name} is neither imported nor looked up")
        if b"PowerCreateRequest" not in imported:
            self.assertIn(b"GetProcAddress", imported)

    def test_links_hidapi_not_the_simulated_unit(self):
        with open(exe_path, "rb") as f:
            contents = f.read()
        for marker in SIMULATED_UNIT_MARKERS:
            self.assertFalse(marker in contents, f"{marker} is in the program")
        # hidapi's Windows backend looks up hid.dll's functions by name.
        self.assertTrue(b"HidD_GetAttributes" in contents, "hidapi is not in the program")

    def icon_group(self, name):
        groups = self.resources.get(RT_GROUP_ICON, {})
        self.assertIn(name, groups)
        _, data = groups[name]
        reserved, kind, count = struct.unpack_from("<HHH", data)
        self.assertEqual((reserved, kind), (0, 1))
        self.assertEqual(len(data), 6 + 14 * count)
        frames = []
        for i in range(count):
            width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
            self.assertIn(icon_id, self.resources[RT_ICON], f"{name} names a missing icon frame {icon_id}")
            _, frame = self.resources[RT_ICON][icon_id]
            self.assertEqual(len(frame), size)
            frames.append({"width": width or 256, "height": height or 256, "colours": colours,
                           "planes": planes, "bits": bits, "data": frame})
        return frames

    def test_two_identical_icon_groups(self):
        self.assertEqual(set(self.resources.get(RT_GROUP_ICON, {})), {"IDI_ICON1", "IDI_ICON2"})
        self.assertEqual(self.icon_group("IDI_ICON1"), self.icon_group("IDI_ICON2"))

    def test_icon_frames(self):
        frames = self.icon_group("IDI_ICON1")
        self.assertEqual(sorted(f["width"] for f in frames), [16, 32, 48, 256])
        for frame in frames:
            size = frame["width"]
            with self.subTest(size=size):
                self.assertEqual(frame["height"], size)
                self.assertEqual(frame["bits"], 32)
                data = frame["data"]
                if size == 256:
                    # The large frame is the picture's own file, not a re-encoding of it.
                    self.assertEqual(data, self.icon_png)
                    continue
                header_size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data)
                self.assertEqual((header_size, width, height, planes, bits, compression), (40, size, 2 * size, 1, 32, 0))
                mask_stride = (size + 31) // 32 * 4
                self.assertEqual(len(data), 40 + size * size * 4 + size * mask_stride)
                alpha = data[40 + 3:40 + size * size * 4:4]
                self.assertTrue(any(alpha), "the frame is fully transparent")

    def manifest(self):
        manifests = self.resources.get(RT_MANIFEST, {})
        self.assertEqual(set(manifests), {1}, "one manifest, the one Windows reads at process creation")
        _, data = manifests[1]
        return data, ElementTree.fromstring(data)

    def test_manifest_runs_as_invoker_without_ui_access(self):
        _, root = self.manifest()
        levels = root.findall(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel")
        self.assertEqual([level.attrib for level in levels], [{"level": "asInvoker", "uiAccess": "false"}])

    def test_manifest_asks_for_common_controls_6(self):
        _, root = self.manifest()
        identities = root.findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
        self.assertEqual([identity.attrib for identity in identities], [{
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        }])

    def test_manifest_has_no_dpi_awareness(self):
        data, root = self.manifest()
        self.assertNotIn(b"dpiaware", data.lower())
        self.assertEqual([e.tag for e in root.iter() if "dpi" in e.tag.lower()], [])

    def test_version_block(self):
        versions = self.resources.get(RT_VERSION, {})
        self.assertEqual(len(versions), 1)
        (language, _), = versions.values()
        self.assertEqual(language, LANG_EN_US)

        tables = {}
        translations = []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    tables[table.LangID.decode().upper()] = {k.decode(): v.decode() for k, v in table.entries.items()}
            elif info.Key == b"VarFileInfo":
                for var in info.Var:
                    translations.append(var.entry.get(b"Translation"))
        self.assertEqual(list(tables), ["040904E4"])
        strings = tables["040904E4"]
        self.assertEqual(strings.get("FileDescription"), "Tarrowind")
        self.assertEqual(strings.get("ProductName"), "Tarrowind")
        self.assertEqual(strings.get("FileVersion"), "1.0.0")
        self.assertEqual(strings.get("ProductVersion"), "1.0.0")
        self.assertEqual(translations, ["0x0409 0x04e4"])

        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    exe_path, icon_png_path = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
