// What the desktop program gives a page of the app origin, and what its local HTTP server
// answers. Reference it from a page's scripts with
//   /// <reference path="kelvaro-bridge.d.ts" />
// Every answer of the local server is JSON; the shapes below are the parsed answers.

declare namespace VumoDesktop {
  /** window.__VUMO_DESKTOP__: set by the desktop once the page has loaded; absent in a browser. */
  interface Bridge {
    /** Always true: the page runs inside the desktop program. */
    readonly enabled: true;
    /** Port of the local HTTP server on 127.0.0.1 (VUMO_HANTU_PORT, 17890 by default). */
    readonly port: number;
    /** POST {@link IssueRequest} here: answers {@link IssueAnswer}. */
    readonly issueUrl: string;
    /** GET: answers {@link StatusAnswer}. */
    readonly statusUrl: string;
    /** POST (no body): answers {@link ConnectAnswer}. */
    readonly connectUrl: string;
    /** POST a message for KIS (see {@link SendRequest}): answers {@link SendAnswer}. */
    readonly sendUrl: string;
    /** POST (no body): answers {@link DisconnectAnswer}. */
    readonly disconnectUrl: string;
    /** The page's own server's ticket address, relative to the page. */
    readonly ticketUrl: string;
  }

  /** window.__VUMO_DESKTOP_API__: callable from the top frame only. */
  interface Api {
    /** Answers at once, without the local server. */
    ping(): Promise<PingAnswer>;
  }

  /** The parsed text of each window.__VUMO_DESKTOP_ON_KIS_STATE__ call. */
  interface KisState {
    /** Whether the KIS real-time connection is open now. */
    connected: boolean;
    /** Connections that replaced a lost one since the program started (a connect after a disconnect is not one). */
    reconnects: number;
    /** Subscribe requests sent again on the latest connection, before any page message (0 on a first connection). */
    resubscribed: number;
    /**
     * Present on a new connection whose subscriptions were not sent again because the program
     * holds no valid approval key (KIS refuses a subscribe with an expired one): issue a key and
     * subscribe again.
     */
    key_needed?: true;
    /** While not connected: why the last connection ended or the last opening failed. */
    reason?: KisEndReason;
    /** While not connected, unless the page disconnected: milliseconds until the next opening. */
    retry_in_ms?: number;
  }

  /**
   * "closed": KIS closed the connection; "network": the network was lost; "heartbeat": KIS's
   * heartbeats stopped; "in_use": KIS answered that the app key is in use elsewhere (the next
   * opening waits at least 30 s); "refused": the opening failed; "resumed": the system woke from
   * sleep; "stopped": the page disconnected.
   */
  type KisEndReason = "closed" | "network" | "heartbeat" | "in_use" | "refused" | "resumed" | "stopped";

  /** GET /kis/ping and /ping; also what Api.ping() resolves to. */
  interface PingAnswer {
    ok: true;
    desktop: true;
  }

  /** GET /kis/status, and a successful POST /kis/issue. */
  type StatusAnswer = NoKeyStatus | KeyStatus;

  /** No approval key is held. */
  interface NoKeyStatus {
    success: true;
    issued: false;
    /** Empty. */
    approval_key: "";
    /** 0. */
    expires_at: number;
    /** 0. */
    remaining_sec: number;
  }

  /** An approval key is held (valid for 24 hours from its issue). */
  interface KeyStatus {
    success: true;
    issued: true;
    /** True when it came from the cache rather than a fresh request to KIS. */
    cached: boolean;
    /** The key for KIS real-time requests (header.approval_key). */
    approval_key: string;
    /** When it expires, in seconds since 1970 (UTC). */
    expires_at: number;
    /** Seconds until then. */
    remaining_sec: number;
  }

  /** Body of POST /kis/issue: the one-time ticket from the page's own server. */
  interface IssueRequest {
    ticket: string;
  }

  /** POST /kis/issue: the key (200), or why not (400 without a ticket, 502 on any failure). */
  type IssueAnswer = StatusAnswer | IssueFailure;

  /** A failed issue; `message` is for the user (Korean). */
  interface IssueFailure {
    success: false;
    issued: false;
    message: string;
  }

  /** POST /kis/connect: connected (200), or not within 12 s (502). */
  type ConnectAnswer = { success: true; connected: true } | { success: false; message: string };

  /**
   * Body of POST /kis/send with a JSON Content-Type: the payload goes to KIS as one text
   * message (a string as it is, anything else as one-line JSON). Any other body goes as sent.
   */
  interface SendRequest {
    payload: unknown;
  }

  /** POST /kis/send: whether the message went out (false: no connection). */
  interface SendAnswer {
    success: boolean;
  }

  /** POST /kis/disconnect: the relay is stopped. */
  interface DisconnectAnswer {
    success: true;
  }

  /** The server's own refusals (when the request passes the origin check). */
  interface ErrorAnswer {
    success: false;
    error: ErrorCode;
  }

  /**
   * not_found 404, forbidden 403, bad_request 400, too_large 413, header_too_large 431,
   * not_implemented 501, busy 503.
   */
  type ErrorCode =
    | "not_found"
    | "forbidden"
    | "bad_request"
    | "too_large"
    | "header_too_large"
    | "not_implemented"
    | "busy";
}

interface Window {
  /** The bridge object; absent until the desktop has set it, and in a browser. */
  __VUMO_DESKTOP__?: VumoDesktop.Bridge;
  /** The script-callable object of the desktop. */
  __VUMO_DESKTOP_API__?: VumoDesktop.Api;
  /** The page's callback for every KIS message: exactly the text KIS sent. */
  __VUMO_DESKTOP_ON_KIS__?: (text: string) => void;
  /** The page's callback on every change of the KIS connection: JSON text of {@link VumoDesktop.KisState}. */
  __VUMO_DESKTOP_ON_KIS_STATE__?: (text: string) => void;
}
