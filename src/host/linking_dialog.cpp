#include "host/linking_dialog.h"

#include <string.h>

#include "host/host_kind.h"

namespace {

constexpr char kQrSender[] = "Logon QR Code";

// The host wants a real callback for "OK" even when it has nothing to do.
void OnOk(gpointer, PurpleRequestFields*) {}

void OnDismiss(gpointer data, PurpleRequestFields*) {
  PurpleConnection* gc = purple_account_get_connection(static_cast<PurpleAccount*>(data));
  if (gc != nullptr) purple_connection_error_reason(gc, PURPLE_CONNECTION_ERROR_OTHER_ERROR, "QR code was dismissed.");
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

void ShowFieldRequest(PurpleAccount* account, const lark_message* message) {
  PurpleRequestFields* fields = purple_request_fields_new();
  PurpleRequestFieldGroup* group = purple_request_field_group_new(nullptr);
  purple_request_fields_add_group(fields, group);
  purple_request_field_group_add_field(
      group, purple_request_field_string_new("pairing_code", "Pairing Code", OrEmpty(message->pairing_code), FALSE));
  purple_request_field_group_add_field(
      group, purple_request_field_string_new("qr_data", "QR Code Data", OrEmpty(message->pairing_qrdata), FALSE));
  // The image field keeps its own copy of the PNG.
  purple_request_field_group_add_field(
      group, purple_request_field_image_new("qr_image", "QR Code Image", static_cast<const char*>(message->blob),
                                            message->blobsize));
  const char* username = purple_account_get_username(account);
  char* secondary = g_strdup_printf("WhatsApp account %s", username);
  purple_request_close_with_handle(account);
  purple_request_fields(account, "Logon QR Code", "Please enter pairing code or scan the QR code", secondary, fields,
                        "OK", G_CALLBACK(OnOk), "Dismiss", G_CALLBACK(OnDismiss), account, username, nullptr, account);
  g_free(secondary);
}

// BitlBee shows IMs on IRC, one line per line of text, and strips no markup before the connection is complete:
// the same information as plain lines, with the text QR code.
void ShowPlainTextIm(PurpleConnection* gc, const lark_message* message) {
  // Its last line break would show as an empty line.
  char* qr = g_strdup(OrEmpty(message->pairing_qrterminal));
  for (size_t n = strlen(qr); n > 0 && qr[n - 1] == '\n'; --n) qr[n - 1] = '\0';
  char* text = g_strdup_printf(
      "Please enter pairing code %s or scan the QR code with your phone.\n"
      "Your UI does not handle images. The next lines emulate the QR code with text characters. If viewed with a "
      "mono-spaced font, scanning may succeed.\n%s\n"
      "In case the QR code above does not work, this is the challenge data. Use the QR code generator of your "
      "choice to turn it into an image:\n%s",
      OrEmpty(message->pairing_code), qr, OrEmpty(message->pairing_qrdata));
  serv_got_im(gc, kQrSender, text, static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG),
              time(nullptr));
  g_free(text);
  g_free(qr);
}

// Hosts without field requests get the same information as an IM. It carries the link secret, so it is never
// logged.
void ShowImFallback(PurpleConnection* gc, lark_message* message) {
  int image_id = 0;
  if (message->blob != nullptr && message->blobsize != 0) {
    image_id = purple_imgstore_add_with_id(message->blob, message->blobsize, nullptr);
    if (image_id != 0) message->blob = nullptr;  // the image store owns it now
  }
  char* qr_part;
  auto flags = static_cast<PurpleMessageFlags>(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_NO_LOG);
  if (image_id != 0) {
    qr_part = g_strdup_printf("<img id=\"%u\"/>", static_cast<unsigned>(image_id));
    flags = static_cast<PurpleMessageFlags>(flags | PURPLE_MESSAGE_IMAGES);
  } else {
    char* escaped = g_markup_escape_text(OrEmpty(message->pairing_qrterminal), -1);
    qr_part = g_strdup_printf(
        "Your UI does not handle images. The next lines emulate the QR code with text characters. If viewed with a "
        "mono-spaced font, scanning may succeed. In case you see the raw HTML (with br-tags), you need to convert "
        "them into newlines first.<br/>%s",
        escaped);
    g_free(escaped);
  }
  // The challenge data carries the server's reference text: markup from there must not reach the conversation.
  char* code = g_markup_escape_text(OrEmpty(message->pairing_code), -1);
  char* qrdata = g_markup_escape_text(OrEmpty(message->pairing_qrdata), -1);
  char* text = g_strdup_printf(
      "Please enter pairing code %s or scan the QR code with your phone.<br/>%s<br/>In case the QR code above does "
      "not work, this is the challenge data. Use the QR code generator of your choice to turn it into an image:<br/>%s",
      code, qr_part, qrdata);
  serv_got_im(gc, kQrSender, text, flags, time(nullptr));
  g_free(text);
  g_free(qrdata);
  g_free(code);
  g_free(qr_part);
  if (image_id != 0) purple_imgstore_unref_by_id(image_id);
}

}  // namespace

void lark_show_linking_dialog(PurpleConnection* gc, lark_message* message) {
  PurpleAccount* account = purple_connection_get_account(gc);
  PurpleRequestUiOps* ui = purple_request_get_ui_ops();
  bool has_png = message->blob != nullptr && message->blobsize != 0;
  if (ui != nullptr && ui->request_fields != nullptr && has_png) {
    ShowFieldRequest(account, message);
  } else if (lark_host_is_bitlbee()) {
    ShowPlainTextIm(gc, message);
  } else {
    ShowImFallback(gc, message);
  }
  g_free(message->blob);
  message->blob = nullptr;
}

void lark_close_linking_dialog(PurpleAccount* account) { purple_request_close_with_handle(account); }
