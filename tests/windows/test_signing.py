#!/usr/bin/python3
"""Authenticode signing of the Windows program, as tools/build-windows.sh does it when
given a certificate: a copy is signed with a throwaway self-signed certificate and checked.

Usage: test_signing.py Tarrowind.exe tools/windows/sign.sh
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

RESOURCE_TYPES = ("RT_VERSION", "RT_ICON", "RT_GROUP_ICON", "RT_MANIFEST")
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2

exe_path = None
sign_script = None


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env)


def resources(pe):
    """{(type, name, language): bytes} of the resource types the signing must leave alone."""
    found = {}
    wanted = {pefile.RESOURCE_TYPE[name] for name in RESOURCE_TYPES}
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id not in wanted:
            continue
        for name_entry in type_entry.directory.entries:
            name = str(name_entry.name) if name_entry.name is not None else name_entry.id
            for lang_entry in name_entry.directory.entries:
                data = lang_entry.data.struct
                found[(type_entry.id, name, lang_entry.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tarrowind-signing-")
        cls.signer = f"Tarrowind test signer {os.urandom(6).hex()}"
        cls.password = "test password"
        key, cls.certificate, cls.pfx = (os.path.join(cls.folder, name) for name in ("key.pem", "cert.pem", "cert.pfx"))
        for command in (
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes",
                 "-keyout", key, "-out", cls.certificate, "-subj", f"/CN={cls.signer}",
                 "-addext", "extendedKeyUsage=codeSigning"],
                ["openssl", "pkcs12", "-export", "-inkey", key, "-in", cls.certificate, "-out", cls.pfx,
                 "-passout", f"pass:{cls.password}"]):
            subprocess.run(command, check=True, capture_output=True)

        cls.signed = os.path.join(cls.folder, "Tarrowind.exe")
        shutil.copyfile(exe_path, cls.signed)
        result = cls.sign(cls.signed, cls.password)
        assert result.returncode == 0, result.stdout + result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def sign(cls, path, password):
        env = dict(os.environ, TARROWIND_SIGN_PFX=cls.pfx, TARROWIND_SIGN_PASSWORD=password)
        env.pop("TARROWIND_SIGN_TIMESTAMP_URL", None)
        return run(sign_script, path, env=env)

    def verify(self, path):
        return run("osslsigncode", "verify", "-in", path, "-CAfile", self.certificate)

    def test_the_signature_verifies_and_names_the_test_certificate(self):
        result = self.verify(self.signed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Signature verification: ok", result.stdout)
        subjects = set(re.findall(r"Subject: /CN=(.*)", result.stdout))
        self.assertEqual(subjects, {self.signer})

        serial = run("openssl", "x509", "-in", self.certificate, "-noout", "-serial").stdout.strip().split("=")[1]
        self.assertIn(f"Serial : {serial.upper()}", result.stdout)

    def test_a_changed_byte_fails_verification(self):
        tampered = os.path.join(self.folder, "tampered.exe")
        shutil.copyfile(self.signed, tampered)
        pe = pefile.PE(self.signed)
        text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
        with open(tampered, "r+b") as f:
            f.seek(text.PointerToRawData + text.SizeOfRawData // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        result = self.verify(tampered)
        self.assertNotEqual(result.returncode, 0, result.stdout)

    def test_the_security_directory_holds_a_pkcs7_signature(self):
        unsigned = pefile.PE(exe_path)
        self.assertEqual(unsigned.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size, 0, "the original was signed already")

        pe = pefile.PE(self.signed)
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
        self.assertGreater(directory.Size, 8)
        # The directory names a file offset: the certificate table at the end of the file.
        self.assertEqual(directory.VirtualAddress + directory.Size, os.path.getsize(self.signed))
        with open(self.signed, "rb") as f:
            f.seek(directory.VirtualAddress)
            header = f.read(8)
        length, revision, kind = int.from_bytes(header[:4], "little"), header[4:6], int.from_bytes(header[6:8], "little")
        self.assertEqual((revision, kind), (b"\x00\x02", WIN_CERT_TYPE_PKCS_SIGNED_DATA))
        self.assertLessEqual(length, directory.Size)

    def test_the_program_itself_is_unchanged(self):
        unsigned, signed = pefile.PE(exe_path), pefile.PE(self.signed)
        kept = resources(unsigned)
        self.assertEqual({kind for kind, *_ in kept}, {pefile.RESOURCE_TYPE[name] for name in RESOURCE_TYPES})
        self.assertEqual(resources(signed), kept)
        self.assertEqual(signed.VS_FIXEDFILEINFO[0].__pack__(), unsigned.VS_FIXEDFILEINFO[0].__pack__())
        self.assertEqual(signed.FileInfo[0][0].StringTable[0].entries, unsigned.FileInfo[0][0].StringTable[0].entries)

        # Apart from its checksum and the security directory's entry, every byte of the
        # original is where it was: the signature is only appended.
        with open(exe_path, "rb") as f:
            original = bytearray(f.read())
        with open(self.signed, "rb") as f:
            copy = bytearray(f.read())
        checksum = unsigned.OPTIONAL_HEADER.get_file_offset() + 64
        entry = unsigned.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].get_file_offset()
        for data in (original, copy):
            data[checksum:checksum + 4] = bytes(4)
            data[entry:entry + 8] = bytes(8)
        self.assertEqual(copy[:len(original)], original)

    def test_a_wrong_password_leaves_the_program_unsigned(self):
        copy = os.path.join(self.folder, "wrong-password.exe")
        shutil.copyfile(exe_path, copy)
        result = self.sign(copy, "not the password")
        self.assertNotEqual(result.returncode, 0)
        with open(exe_path, "rb") as a, open(copy, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertFalse([name for name in os.listdir(self.folder) if name.startswith("wrong-password.exe.")],
                         "a half-signed file was left behind")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    exe_path, sign_script = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
