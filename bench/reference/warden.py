import requests


class Warden:


    def __init__(self, api_root: str = "https://auth.vesk.example/api/", app_name: str = "vesk-auth"):
        self.app_name = app_name
        self.api_root = api_root
        self.user_root = api_root + "user"
        self.role_root = api_root + "role"
        self.matrix_root = api_root + "matrix"

    def get_api_acl(self, api_key: str, api_id: str = ""):
        """Get Access Control List of API

        Args:
            api_key: API Key
            api_id: API ID

        Returns:
            API Detail or Error Message
        """
        # Redirects are not followed (a redirect would post the key elsewhere) and
        # the wait is bounded, as in the extension's default build.
        r = requests.post(self.role_root + "/_/get_api_acl", json={"api_key": api_key, "app_name": self.app_name},
                          allow_redirects=False, timeout=30.0)
        try:
            result = r.json()
        except Exception as e:
            return {"message": e.args[0], "trace": r.content.decode()}, r.status_code
        if r.status_code == 200 and api_id and result["id"] != api_id:
            # The service answered for another API than the one asked about.
            return {"message": f"API ID {api_id} and {result['id']} don't match"}, 401
        if r.status_code >= 300 and "message" not in result:
            # No explanation from the service: pass on what came back.
            return {"message": f"API Endpoint returns code {r.status_code}", "trace": r.content.decode()}, r.status_code

        return r.json(), r.status_code
