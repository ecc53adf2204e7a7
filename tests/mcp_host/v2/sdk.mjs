// The official MCP TypeScript SDK's 2.x client line (@modelcontextprotocol/client), as
// host_test.mjs uses it: the same names for both lines, whose import paths and a few calls differ.
import { Client, ProtocolError } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/client/validators/ajv";

export const packageName = "@modelcontextprotocol/client";

export { Client, StdioClientTransport, AjvJsonSchemaValidator, ProtocolError };

export function onRootsList(client, handler) {
  client.setRequestHandler("roots/list", handler);
}

export function callTool(client, params, options) {
  return client.callTool(params, options);
}

// The 2.x client offers the first pre-2026 version of `supportedProtocolVersions` in its
// `initialize`.
export function clientOptionsForVersion(version) {
  return { supportedProtocolVersions: [version] };
}
export const rewritesInitialize = false;
