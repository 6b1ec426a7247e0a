// Lead senders: one message for one lead target, rendered and handed to a channel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "common/clients/smtp.h"
#include "service/senders/senders.h"

namespace senders {

struct LeadData {
  // The recipient as the lead target stores it: the address for mail.
  std::string To;
  std::string Subject;
  std::string Template;  // Mustache text to render
  senders::TemplateData TemplateData;
};

class LeadSender {
 public:
  virtual ~LeadSender() = default;
  // The LeadTargetType of the targets this sender serves.
  virtual std::string Name() const = 0;
  virtual absl::Status SendLead(const base::Context& ctx, const LeadData& data) = 0;
};

// Sends leads and respondent copies as e-mail through the mail API client.
// Safe for concurrent use.
class MailLeadSender : public LeadSender {
 public:
  explicit MailLeadSender(std::shared_ptr<clients::SmtpClient> client) : client(std::move(client)) {}

  std::string Name() const override { return "mail"; }

  // SendMailWithAttachment to data.To with no attachments.
  absl::Status SendLead(const base::Context& ctx, const LeadData& data) override;

  // Strips the data, renders the template over it and sends the result. A
  // rendering error is returned and nothing is sent.
  absl::Status SendMailWithAttachment(const base::Context& ctx, const std::string& recipient,
                                      const std::string& subject, std::string_view tmpl,
                                      const TemplateData& data,
                                      const std::vector<clients::Attachment>& attachments) const;

 private:
  std::shared_ptr<clients::SmtpClient> client;
};

std::shared_ptr<MailLeadSender> NewMailLeadSender(std::shared_ptr<clients::SmtpClient> client);

}  // namespace senders
