/*
 * Fixed sentences for the desktop events, kept as views of string literals, so they need no
 * allocation and stay valid for the whole run. They follow the stages of a send and of a receive,
 * the end of a receive request, failures at startup, and the answers to commands that cannot be
 * carried out. Whoever emits a text with a placeholder must format it first, because the front end
 * shows the string unchanged.
 */
#pragma once
// Every user text the desktop events carry, in Brazilian Portuguese; the front
// end shows them as they are. `{}` marks a value put in.
#include <string_view>

namespace tallowmere_cli::desktop::texts {

inline constexpr std::string_view kSendPending = "Aguardando a confirmação do outro dispositivo.";
inline constexpr std::string_view kSendActive = "Enviando arquivos.";
inline constexpr std::string_view kSendCompleted = "Arquivos enviados para {}.";
// Lower case and without a full stop because it is part of a sentence, not a text of its own: put
// into kSendCompleted it gives "Arquivos enviados para outro dispositivo."
inline constexpr std::string_view kOtherDevice = "outro dispositivo";
inline constexpr std::string_view kSendFailed = "O envio foi interrompido ou recusado.";
inline constexpr std::string_view kReceiveActive = "Recebendo arquivos.";
inline constexpr std::string_view kReceiveCompleted = "Arquivos de {} salvos na pasta de recebimento.";
inline constexpr std::string_view kReceiveFailed = "O recebimento foi interrompido ou algum arquivo falhou.";
inline constexpr std::string_view kRequestEnded = "A solicitação de recebimento terminou.";
inline constexpr std::string_view kRequestWithdrawn = "A solicitação de recebimento expirou ou foi cancelada.";
inline constexpr std::string_view kReceiveDeclined = "Recebimento recusado.";
inline constexpr std::string_view kStartupNetwork =
    "Não foi possível iniciar a rede local. Confira se outro Tallowmere está aberto.";
inline constexpr std::string_view kStartupFolder = "Não foi possível abrir a pasta de recebimento.";
inline constexpr std::string_view kInvalidCommand = "Comando da interface inválido.";
inline constexpr std::string_view kProbeRunning = "Já estamos procurando um dispositivo por endereço.";
inline constexpr std::string_view kProbeAddress = "Informe um IP da rede local, com uma porta opcional.";
// desktop_probe_task emits this both when the probe fails and when the device it finds is not
// verified, so the wording leaves the cause open.
inline constexpr std::string_view kProbeNotFound = "Dispositivo não encontrado. Confira o endereço e a rede local.";
inline constexpr std::string_view kSendBusy = "Aguarde a conclusão da transferência atual.";
inline constexpr std::string_view kSendFiles = "Selecione arquivos válidos para enviar.";
inline constexpr std::string_view kSendDevice = "O dispositivo precisa estar disponível com conexão segura.";
inline constexpr std::string_view kSendStart = "Não foi possível iniciar o envio. Confira os arquivos e o dispositivo.";
inline constexpr std::string_view kRequestChanged = "A solicitação de recebimento mudou.";
inline constexpr std::string_view kReceiveStopped =
    "O serviço de recebimento parou. Reabra o Tallowmere para tentar novamente.";

}  // namespace tallowmere_cli::desktop::texts
