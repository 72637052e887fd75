/*
 * Holds the whole OpenAPI description of the JSON API as one constant text and hands out a
 * reference to it. The text describes the paths under /api/v1, the bearer token they ask for, and
 * the schemas of requests and answers; operations point into the shared components by $ref, so a
 * parameter or schema used in several places is written once. Nothing is generated from the
 * handlers: a change to a path, field, status or limit there has to be made by hand in the text
 * too. The text is built at the first call and does not change afterwards.
 */
#include "host/serve/openapi.h"

namespace pbxhost {

// Returns the same string object at each call, so a caller may keep the reference while the
// program runs normally. The text depends on no setting: the server entry is the relative "/",
// which lets one description serve under whatever host name and port a client used. What a setting
// decides, such as whether tokens are needed at all, is told in the descriptions in words instead.
const std::string& OpenApiDocument() {
    // A raw literal, so quotes and backslashes reach the client as written: the two backslashes
    // before a dot in a pattern are JSON's escape for one, which makes the dot literal in the
    // regular expression. Query patterns also match the empty text, because an empty parameter is
    // no filter: min_cost takes "", "12" and "12.50", but not "12." or ".5". Objects set
    // additionalProperties to false, so a new answer field fails its schema until it is added
    // here. ReportRow leaves exchange and period out of its required list, since the total has no
    // exchange.
    static const std::string document = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "pbxhost",
    "version": "1",
    "summary": "The calls, costs, alerts, jobs and links of a telephone exchange that pbxhost keeps.",
    "description": "Every path but this description needs a bearer token made with `pbxhost token` (unless no users or tokens are set up, when serve answers on a loopback address only and needs none). A viewer's token reads; a clerk's also queues allow and bar jobs. Times are the exchange's local time, YYYY-MM-DD HH:MM:SS. Costs are decimal strings in the currency's decimals. An empty parameter is no filter. Every error is an Error object with the answer's status."
  },
  "servers": [{"url": "/"}],
  "security": [{"bearer": []}],
  "paths": {
    "/api/v1/calls": {
      "get": {
        "summary": "A page of the stored calls",
        "description": "The calls the filters let through, in the order asked for, at most `limit` of them. The next and previous pages are read from `next` and `previous`, which start at a call's key (never at an offset).",
        "parameters": [
          {"$ref": "#/components/parameters/from"}, {"$ref": "#/components/parameters/to"},
          {"$ref": "#/components/parameters/extension"}, {"$ref": "#/components/parameters/prefix"},
          {"$ref": "#/components/parameters/exchange"},
          {"name": "min_cost", "in": "query", "schema": {"type": "string", "pattern": "^([0-9]+(\\.[0-9]{1,6})?)?$"}, "description": "Only calls that cost at least this much; unpriced calls lie outside any cost range."},
          {"name": "max_cost", "in": "query", "schema": {"type": "string", "pattern": "^([0-9]+(\\.[0-9]{1,6})?)?$"}, "description": "Only calls that cost at most this much."},
          {"name": "sort", "in": "query", "schema": {"type": "string", "enum": ["", "start", "duration", "cost", "extension", "number"]}, "description": "The order; start unless told otherwise."},
          {"name": "order", "in": "query", "schema": {"type": "string", "enum": ["", "asc", "desc"]}, "description": "Newest first for start, smallest first for the others, unless told otherwise."},
          {"name": "after", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "The page after this call's id in the order."},
          {"name": "before", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "The page before this call's id in the order."},
          {"name": "limit", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "Calls on a page, 1 to 500; 50 unless told otherwise."}
        ],
        "responses": {
          "200": {"description": "A page of calls", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CallPage"}}}},
          "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"},
          "503": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/report": {
      "get": {
        "summary": "Calls, duration, pulses and cost per extension, per day or per month",
        "parameters": [
          {"$ref": "#/components/parameters/from"}, {"$ref": "#/components/parameters/to"},
          {"$ref": "#/components/parameters/extension"}, {"$ref": "#/components/parameters/prefix"},
          {"$ref": "#/components/parameters/exchange"},
          {"name": "period", "in": "query", "schema": {"type": "string", "enum": ["", "extension", "day", "month"]}, "description": "One row per extension, or per day or month and extension."}
        ],
        "responses": {
          "200": {"description": "The report", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Report"}}}},
          "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"},
          "409": {"$ref": "#/components/responses/Error"}, "503": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/alerts": {
      "get": {
        "summary": "The stored alerts, newest first",
        "description": "Every alert said, as it was stored: when, by which rule, of which kind and severity, fired, still or cleared, about which subject (an extension, the exchange, a link), and its text. The next page, of older alerts, is read from `next`, which starts below an alert's id.",
        "parameters": [
          {"name": "from", "in": "query", "schema": {"type": "string", "pattern": "^([0-9]{4}-[0-9]{2}-[0-9]{2})?$"}, "description": "Only alerts said on this day or later."},
          {"name": "to", "in": "query", "schema": {"type": "string", "pattern": "^([0-9]{4}-[0-9]{2}-[0-9]{2})?$"}, "description": "Only alerts said on this day or earlier."},
          {"name": "rule", "in": "query", "schema": {"type": "string"}, "description": "Only the alerts of the rule of this name."},
          {"name": "before", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "Only alerts stored before this alert's id."},
          {"name": "limit", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "Alerts on a page, 1 to 500; 100 unless told otherwise."}
        ],
        "responses": {
          "200": {"description": "A page of alerts", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/AlertPage"}}}},
          "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"},
          "503": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/jobs": {
      "get": {
        "summary": "The jobs, newest first",
        "parameters": [
          {"name": "before", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "Only jobs older than this job's id."},
          {"name": "limit", "in": "query", "schema": {"type": "string", "pattern": "^[0-9]*$"}, "description": "Jobs on a page, 1 to 500; 50 unless told otherwise."}
        ],
        "responses": {
          "200": {"description": "A page of jobs", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/JobList"}}}},
          "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"},
          "503": {"$ref": "#/components/responses/Error"}
        }
      },
      "post": {
        "summary": "Queue a job that allows or bars an extension's external line",
        "description": "The fields are checked as `pbxhost allow` and `pbxhost bar` check them: only what the exchange accepts is queued. The command host of the exchange sends it; GET /api/v1/jobs/{id} shows its outcome once it has.",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/JobRequest"}}}},
        "responses": {
          "201": {"description": "Queued", "headers": {"Location": {"schema": {"type": "string"}}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/JobQueued"}}}},
          "400": {"$ref": "#/components/responses/Error"}, "401": {"$ref": "#/components/responses/Error"},
          "403": {"$ref": "#/components/responses/Error"}, "413": {"$ref": "#/components/responses/Error"},
          "415": {"$ref": "#/components/responses/Error"}, "503": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/jobs/{id}": {
      "get": {
        "summary": "One job and its outcome",
        "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer", "minimum": 1}}],
        "responses": {
          "200": {"description": "The job", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/JobAnswer"}}}},
          "401": {"$ref": "#/components/responses/Error"}, "404": {"$ref": "#/components/responses/Error"},
          "503": {"$ref": "#/components/responses/Error"}
        }
      }
    },
    "/api/v1/status": {
      "get": {
        "summary": "Each link as its recording or command host last reported it",
        "responses": {
          "200": {"description": "The links", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Status"}}}},
          "401": {"$ref": "#/components/responses/Error"}, "503": {"$ref": "#/components/responses/Error"}
        }
      }
    }
  },
  "components": {
    "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer", "description": "A token from `pbxhost token NAME --role viewer|clerk`."}},
    "parameters": {
      "from": {"name": "from", "in": "query", "schema": {"type": "string", "pattern": "^([0-9]{4}-[0-9]{2}-[0-9]{2})?$"}, "description": "Only calls that started on this day or later."},
      "to": {"name": "to", "in": "query", "schema": {"type": "string", "pattern": "^([0-9]{4}-[0-9]{2}-[0-9]{2})?$"}, "description": "Only calls that started on this day or earlier."},
      "extension": {"name": "extension", "in": "query", "schema": {"type": "string"}, "description": "Only calls from this extension."},
      "prefix": {"name": "prefix", "in": "query", "schema": {"type": "string"}, "description": "Only calls to numbers that start with this."},
      "exchange": {"name": "exchange", "in": "query", "schema": {"type": "string"}, "description": "Only calls of this exchange."}
    },
    "responses": {
      "Error": {"description": "Refused or failed", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    },
    "schemas": {
      "Stamp": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"},
      "Amount": {"type": "string", "pattern": "^-?[0-9]+(\\.[0-9]{1,6})?$"},
      "Error": {
        "type": "object", "required": ["error"], "additionalProperties": false,
        "properties": {"error": {"type": "object", "required": ["status", "message"], "additionalProperties": false,
          "properties": {"status": {"type": "integer", "minimum": 400, "maximum": 599}, "message": {"type": "string"}}}}
      },
      "Call": {
        "type": "object", "additionalProperties": false,
        "required": ["id", "exchange", "start", "duration_s", "calling", "called", "pulses", "received_at", "cost", "currency", "priced", "negative_duration"],
        "properties": {
          "id": {"type": "integer", "minimum": 1},
          "exchange": {"type": "string"},
          "start": {"type": "string", "description": "When the call started (a call whose date the exchange printed wrong has another text)."},
          "duration_s": {"type": "integer", "description": "As the exchange printed it, negative too."},
          "calling": {"type": "string", "description": "The calling extension."},
          "called": {"type": "string", "description": "The number dialled."},
          "pulses": {"type": "integer"},
          "received_at": {"$ref": "#/components/schemas/Stamp"},
          "cost": {"oneOf": [{"$ref": "#/components/schemas/Amount"}, {"type": "null"}]},
          "currency": {"type": ["string", "null"]},
          "priced": {"type": "boolean"},
          "negative_duration": {"type": "boolean"}
        }
      },
      "CallPage": {
        "type": "object", "additionalProperties": false, "required": ["calls", "next", "previous"],
        "properties": {
          "calls": {"type": "array", "items": {"$ref": "#/components/schemas/Call"}},
          "next": {"type": ["string", "null"], "description": "The next page's path, or null at the end."},
          "previous": {"type": ["string", "null"], "description": "The previous page's path, or null at the start."}
        }
      },
      "ReportRow": {
        "type": "object", "additionalProperties": false, "required": ["calling", "calls", "duration_s", "pulses", "cost", "unpriced"],
        "properties": {
          "exchange": {"type": "string", "description": "The exchange of the calling extension (not in the total)."},
          "period": {"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}(-[0-9]{2})?$"},
          "calling": {"type": "string"},
          "calls": {"type": "integer", "minimum": 0},
          "duration_s": {"type": "integer", "minimum": 0},
          "pulses": {"type": "integer", "minimum": 0},
          "cost": {"oneOf": [{"$ref": "#/components/schemas/Amount"}, {"type": "null"}]},
          "unpriced": {"type": "integer", "minimum": 0}
        }
      },
      "Report": {
        "type": "object", "additionalProperties": false, "required": ["period", "currency", "decimals", "rows", "total", "negative_durations"],
        "properties": {
          "period": {"type": "string", "enum": ["extension", "day", "month"]},
          "currency": {"type": ["string", "null"], "description": "Of every priced call; null when none was priced."},
          "decimals": {"type": "integer", "minimum": 0, "maximum": 6},
          "rows": {"type": "array", "items": {"$ref": "#/components/schemas/ReportRow"}},
          "total": {"$ref": "#/components/schemas/ReportRow"},
          "negative_durations": {"type": "integer", "minimum": 0, "description": "Calls left out of the sums: the exchange printed a negative duration."}
        }
      },
      "Alert": {
        "type": "object", "additionalProperties": false,
        "required": ["id", "exchange", "alert_id", "at", "rule", "kind", "severity", "state", "subject", "text"],
        "properties": {
          "id": {"type": "integer", "minimum": 1},
          "exchange": {"type": "string", "description": "The exchange of the host that said it."},
          "alert_id": {"type": "string", "description": "The alert's own id, as every destination got it."},
          "at": {"$ref": "#/components/schemas/Stamp"},
          "rule": {"type": "string"},
          "kind": {"type": "string"},
          "severity": {"type": "string"},
          "state": {"type": "string", "enum": ["fired", "still", "cleared"]},
          "subject": {"type": "string", "description": "What it is about: an extension, or the exchange or link as a whole."},
          "text": {"type": "string"}
        }
      },
      "AlertPage": {
        "type": "object", "additionalProperties": false, "required": ["alerts", "next"],
        "properties": {
          "alerts": {"type": "array", "items": {"$ref": "#/components/schemas/Alert"}},
          "next": {"type": ["string", "null"], "description": "The page of older alerts, or null at the oldest."}
        }
      },
      "Job": {
        "type": "object", "additionalProperties": false,
        "required": ["id", "exchange", "job", "command", "extension", "category", "state", "outcome", "attempts", "result", "created_at", "updated_at", "last_message"],
        "properties": {
          "id": {"type": "integer", "minimum": 1},
          "exchange": {"type": "string"},
          "job": {"type": "string", "enum": ["allow", "bar", "?"]},
          "command": {"type": "string"},
          "extension": {"type": "string"},
          "category": {"type": "string"},
          "state": {"type": "string", "enum": ["waiting", "sent", "awaiting", "done", "failed"]},
          "outcome": {"type": ["string", "null"], "enum": ["executed", "refused", "given up", "unknown command", "unsafe", "unknown", null], "description": "How the job ended; null while it is not finished. unknown: given up, or left without its answer by a stop or a lost link; the exchange may have made the change, and the job is not sent again."},
          "attempts": {"type": "integer", "minimum": 0},
          "result": {"type": ["string", "null"], "description": "The driver's result code, if any."},
          "created_at": {"$ref": "#/components/schemas/Stamp"},
          "updated_at": {"$ref": "#/components/schemas/Stamp"},
          "last_message": {"type": ["string", "null"], "description": "The last message about the job: the driver's, or pbxhost's own (starting 'pbxhost: ') when pbxhost ended the job without its answer."}
        }
      },
      "JobList": {
        "type": "object", "additionalProperties": false, "required": ["jobs", "next"],
        "properties": {
          "jobs": {"type": "array", "items": {"$ref": "#/components/schemas/Job"}},
          "next": {"type": ["string", "null"]}
        }
      },
      "JobRequest": {
        "type": "object", "additionalProperties": false, "required": ["job", "extension"],
        "properties": {
          "job": {"type": "string", "enum": ["allow", "bar"]},
          "extension": {"type": "string", "minLength": 1},
          "category": {"type": "string", "description": "The category to send; the allow or bar category of the settings unless given."},
          "exchange": {"type": "string", "description": "The exchange whose command host sends it; serve's own unless given."}
        }
      },
      "JobQueued": {
        "type": "object", "additionalProperties": false, "required": ["id", "job"],
        "properties": {"id": {"type": "integer", "minimum": 1}, "job": {"oneOf": [{"$ref": "#/components/schemas/Job"}, {"type": "null"}]}}
      },
      "JobAnswer": {
        "type": "object", "additionalProperties": false, "required": ["job"],
        "properties": {"job": {"$ref": "#/components/schemas/Job"}}
      },
      "LinkStatus": {
        "type": "object", "additionalProperties": false,
        "required": ["exchange", "mode", "link", "host", "process", "started_at", "updated_at", "state", "link_up", "silent", "last_record_at", "calls_today", "queue_depth", "spool_depth", "last_error"],
        "properties": {
          "exchange": {"type": "string"},
          "mode": {"type": "string", "enum": ["record", "command"]},
          "link": {"type": "string"},
          "host": {"type": "string"},
          "process": {"type": "integer"},
          "started_at": {"$ref": "#/components/schemas/Stamp"},
          "updated_at": {"$ref": "#/components/schemas/Stamp"},
          "state": {"type": "string", "enum": ["up", "down", "silent"], "description": "silent: its host has not reported for silent_after_seconds."},
          "link_up": {"type": "boolean"},
          "silent": {"type": "boolean"},
          "last_record_at": {"oneOf": [{"$ref": "#/components/schemas/Stamp"}, {"type": "null"}]},
          "calls_today": {"type": "integer", "minimum": 0},
          "queue_depth": {"type": "integer", "minimum": 0},
          "spool_depth": {"type": "integer", "minimum": 0},
          "last_error": {"type": ["string", "null"]}
        }
      },
      "Status": {
        "type": "object", "additionalProperties": false, "required": ["now", "silent_after_seconds", "links"],
        "properties": {
          "now": {"$ref": "#/components/schemas/Stamp"},
          "silent_after_seconds": {"type": "integer", "minimum": 1},
          "links": {"type": "array", "items": {"$ref": "#/components/schemas/LinkStatus"}}
        }
      }
    }
  }
}
)json";
    // The local static is initialised once even when several worker threads ask at the same
    // moment; later calls only read it, so no lock is needed here.
    return document;
}

}  // namespace pbxhost
