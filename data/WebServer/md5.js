/* MD5 of a single-byte text, and the digest the server stores for a customer password. */
(function (global) {
  "use strict";
  var S = [7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
           5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21];
  var K = [];
  for (var i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) | 0;

  // bytes: an array of numbers 0..255. Returns 32 lower-case hexadecimal digits.
  function md5Bytes(bytes) {
    var n = bytes.length;
    var words = [];
    var total = ((n + 8) >>> 6) + 1;  // 64-byte blocks
    for (var w = 0; w < total * 16; w++) words[w] = 0;
    for (var b = 0; b < n; b++) words[b >> 2] |= bytes[b] << ((b % 4) * 8);
    words[n >> 2] |= 0x80 << ((n % 4) * 8);
    words[total * 16 - 2] = (n * 8) | 0;
    words[total * 16 - 1] = Math.floor(n / 536870912) | 0;
    var a0 = 0x67452301, b0 = 0xefcdab89 | 0, c0 = 0x98badcfe | 0, d0 = 0x10325476;
    for (var blk = 0; blk < total * 16; blk += 16) {
      var A = a0, B = b0, C = c0, D = d0;
      for (var j = 0; j < 64; j++) {
        var F, g;
        if (j < 16) { F = (B & C) | (~B & D); g = j; }
        else if (j < 32) { F = (D & B) | (~D & C); g = (5 * j + 1) % 16; }
        else if (j < 48) { F = B ^ C ^ D; g = (3 * j + 5) % 16; }
        else { F = C ^ (B | ~D); g = (7 * j) % 16; }
        var sum = (A + F + K[j] + words[blk + g]) | 0;
        A = D; D = C; C = B;
        B = (B + ((sum << S[j]) | (sum >>> (32 - S[j])))) | 0;
      }
      a0 = (a0 + A) | 0; b0 = (b0 + B) | 0; c0 = (c0 + C) | 0; d0 = (d0 + D) | 0;
    }
    var hex = "";
    [a0, b0, c0, d0].forEach(function (v) {
      for (var k = 0; k < 4; k++) hex += ((v >>> (k * 8)) & 255).toString(16).padStart(2, "0");
    });
    return hex;
  }

  function textBytes(text) {
    var bytes = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      bytes.push(c < 256 ? c : 63);  // outside the single-byte set: "?"
    }
    return bytes;
  }

  // Letter case and surrounding blanks do not count in a customer password.
  function passwordDigest(password) {
    var trimmed = password.replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, "");
    var upper = trimmed.replace(/[a-z]/g, function (c) { return c.toUpperCase(); });
    return md5Bytes(textBytes(upper)).toUpperCase();
  }

  global.md5Hex = function (text) { return md5Bytes(textBytes(text)); };
  global.passwordDigest = passwordDigest;
})(this);
