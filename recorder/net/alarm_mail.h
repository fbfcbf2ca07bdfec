// Alarm e-mail: one mail per call, an alarm mail for an alarm input or a
// motion alarm of a channel with the channel's JPEG snapshot as a MIME
// attachment, or a test mail. A small SMTP client over plain TCP (upgraded
// with STARTTLS when the server offers it) or implicit TLS, on OpenSSL.
//
// Settings of the host side (environment, neutral defaults):
//   KIV_SMTP_PORT (25), KIV_SMTPS_PORT (465), KIV_SMTP_EHLO ("kiv-dvr.local"),
//   KIV_SMTP_XMAILER ("kiv alarm mail 1.0"), KIV_SMTP_CA_FILE (none: the
//   system's trust store only), KIV_SMTP_TIMEOUT_MS (10000: the time a
//   whole reply, a write or the TLS handshake may take, system time).
// A reply is at most 16 KiB; a longer or slower one fails the mail.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace kiv::net {

struct MailHostSettings {
  int port = 25;
  int ssl_port = 465;
  std::string ehlo_name = "kiv-dvr.local";
  std::string x_mailer = "kiv alarm mail 1.0";
  std::string ca_file;
  int timeout_ms = 10000;
};
MailHostSettings mail_host_settings();

// Kind 2 alarm input, 4 motion (channel 0-7), 3 test. 0 when the server
// accepted the mail, -1 otherwise ("send email fail", after a line that
// names the step and the server's answer); `failed` (when given) then
// holds the step, a proto::SmtpFailure.
int send_alarm_mail(int kind, int channel, uint32_t* failed = nullptr);

// Writes the MIME message of `file` (one base64 part) to out_fd. 0; 1 when
// the file cannot be read.
int mime_encode(const std::string& file, const std::string& name, const std::string& description,
                const std::string& subject, int out_fd);

// The domain of a plain mail's Message-ID ("<N@domain>"): the server's
// name without a leading "smtp." ("smtp.example.com" gives "example.com"),
// the whole name when it has none; the EHLO name when the server is given
// by its address or its name is no host name, so the id stays valid
// (RFC 5322).
std::string message_id_domain(const std::string& server, const std::string& ehlo_name);

// The content type of a file by its first bytes.
const char* mime_type_of(const unsigned char* head, size_t n);

}  // namespace kiv::net
