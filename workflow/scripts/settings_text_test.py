import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import settings_text  # noqa: E402

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class SettingsTextTest(unittest.TestCase):
    def test_the_built_in_settings(self):
        # What `vexilor -g` writes, as the driver's tests hold it.
        entries = settings_text.load(os.path.join(SOURCE_DIR, "driver", "default_settings.txt"))
        self.assertEqual(settings_text.find(entries, "PatternMatching/fMaximumMassToChargeError"),
                         "0.025")
        self.assertEqual(settings_text.as_int(settings_text.find(entries, "Output/bEnableChart")), 1)

    def test_values_found(self):
        text = ("Output = {\r\n\tbEnableChart = 0\r\n\tbEnableChart = 1\r\n}\r\n"
                "A = { x = 1 }\nA = {\n\ty = 2\n}\n"
                "B = some text {\n\tC = {\n\t\tkey = a = b \n\t}\n}\n"
                "flag\n}\nAfter = 1\n")
        entries = settings_text.parse(text)
        cases = [
            ("Output/bEnableChart", "0"),  # the first of repeated names
            ("A/x", "1"),
            ("A/y", None),                 # only in the second A
            ("B", "some text"),
            ("B/C/key", "a = b"),
            ("flag", ""),
            ("After", None),               # past a } that closes the file early
            ("Output/missing", None),
            ("Nothing/bEnableChart", None),
        ]
        for path, value in cases:
            with self.subTest(path):
                self.assertEqual(settings_text.find(entries, path), value)

    def test_numbers_read_as_the_program_reads_them(self):
        doubles = [("0.025", 0.025), (" -1e3x", -1000.0), ("0x1.8p-4", 0.09375), (".5", 0.5),
                   ("abc", 0.0), ("", 0.0), (None, 0.0)]
        for text, value in doubles:
            with self.subTest(text=text):
                self.assertEqual(settings_text.as_double(text), value)
        ints = [("1", 1), ("0x1f", 31), ("010", 8), ("-5", -5), ("0x", 0), ("2.9", 2),
                ("abc", 0), (None, 0)]
        for text, value in ints:
            with self.subTest(text=text):
                self.assertEqual(settings_text.as_int(text), value)

    def test_rejected_files(self):
        cases = [
            (b"A = {\n\tx = 1\n", "a block is not closed"),
            (b"= 5\n", "a line has no name"),
            (b"A = {" * 31 + b"}" * 31, "nested more than 30 deep"),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.txt")
            for data, message in cases:
                with self.subTest(message):
                    with open(path, "wb") as f:
                        f.write(data)
                    with self.assertRaises(settings_text.SettingsError) as caught:
                        settings_text.load(path)
                    self.assertIn(message, str(caught.exception))
            with open(path, "wb") as f:
                f.write(b"\xef\xbb\xbfA = {" * 30 + b"}" * 30)
            self.assertIsNotNone(settings_text.load(path))
            with self.assertRaises(settings_text.SettingsError) as caught:
                settings_text.load(os.path.join(d, "missing.txt"))
            self.assertIn("cannot read settings file", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
